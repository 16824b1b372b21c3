// The accelerator format: every key name, the modifier words, case folding and the
// rejected forms.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "voice/accelerator.hpp"

using namespace dornix;
using shell::kModAlt;
using shell::kModControl;
using shell::kModShift;
using shell::kModSuper;

namespace {

// An accepted text and the answer wanted from voice::parse_accelerator.
// ModifierWordsCaseAndWhiteSpace compares both parts exactly, so a stray modifier bit fails a row
// just as a lost one does.
struct Case {
  const char* text;
  // The kMod bits joined with |, in no particular order; 0 stands for a key pressed alone.
  std::uint32_t modifiers;
  const char* code;
};

// Every key with the names the format gives it, written out here rather than read from the key
// table, so that a name lost from the table, or given to another key, shows.
struct KeyCase {
  // The code that must come back, in its mixed-case form: for the names "A" and "KEYA" it is
  // "KeyA".
  const char* code;
  // Spellings in upper case, as the format's own list gives them. No spelling may stand under two
  // keys: the test counts distinct names, so a repeat would make its total fall short.
  std::vector<std::string> names;
};
// Built on the first call and kept for the whole run, so the reference handed out stays valid and
// every later call sees the same list.
const std::vector<KeyCase>& all_keys() {
  static const std::vector<KeyCase> keys = {
      {"KeyA", {"A", "KEYA"}},
      {"KeyB", {"B", "KEYB"}},
      {"KeyC", {"C", "KEYC"}},
      {"KeyD", {"D", "KEYD"}},
      {"KeyE", {"E", "KEYE"}},
      {"KeyF", {"F", "KEYF"}},
      {"KeyG", {"G", "KEYG"}},
      {"KeyH", {"H", "KEYH"}},
      {"KeyI", {"I", "KEYI"}},
      {"KeyJ", {"J", "KEYJ"}},
      {"KeyK", {"K", "KEYK"}},
      {"KeyL", {"L", "KEYL"}},
      {"KeyM", {"M", "KEYM"}},
      {"KeyN", {"N", "KEYN"}},
      {"KeyO", {"O", "KEYO"}},
      {"KeyP", {"P", "KEYP"}},
      {"KeyQ", {"Q", "KEYQ"}},
      {"KeyR", {"R", "KEYR"}},
      {"KeyS", {"S", "KEYS"}},
      {"KeyT", {"T", "KEYT"}},
      {"KeyU", {"U", "KEYU"}},
      {"KeyV", {"V", "KEYV"}},
      {"KeyW", {"W", "KEYW"}},
      {"KeyX", {"X", "KEYX"}},
      {"KeyY", {"Y", "KEYY"}},
      {"KeyZ", {"Z", "KEYZ"}},
      {"Digit1", {"1", "DIGIT1"}},
      {"Digit2", {"2", "DIGIT2"}},
      {"Digit3", {"3", "DIGIT3"}},
      {"Digit4", {"4", "DIGIT4"}},
      {"Digit5", {"5", "DIGIT5"}},
      {"Digit6", {"6", "DIGIT6"}},
      {"Digit7", {"7", "DIGIT7"}},
      {"Digit8", {"8", "DIGIT8"}},
      {"Digit9", {"9", "DIGIT9"}},
      {"Digit0", {"0", "DIGIT0"}},
      {"F1", {"F1"}},
      {"F2", {"F2"}},
      {"F3", {"F3"}},
      {"F4", {"F4"}},
      {"F5", {"F5"}},
      {"F6", {"F6"}},
      {"F7", {"F7"}},
      {"F8", {"F8"}},
      {"F9", {"F9"}},
      {"F10", {"F10"}},
      {"F11", {"F11"}},
      {"F12", {"F12"}},
      {"F13", {"F13"}},
      {"F14", {"F14"}},
      {"F15", {"F15"}},
      {"F16", {"F16"}},
      {"F17", {"F17"}},
      {"F18", {"F18"}},
      {"F19", {"F19"}},
      {"F20", {"F20"}},
      {"F21", {"F21"}},
      {"F22", {"F22"}},
      {"F23", {"F23"}},
      {"F24", {"F24"}},
      {"Numpad0", {"NUM0", "NUMPAD0"}},
      {"Numpad1", {"NUM1", "NUMPAD1"}},
      {"Numpad2", {"NUM2", "NUMPAD2"}},
      {"Numpad3", {"NUM3", "NUMPAD3"}},
      {"Numpad4", {"NUM4", "NUMPAD4"}},
      {"Numpad5", {"NUM5", "NUMPAD5"}},
      {"Numpad6", {"NUM6", "NUMPAD6"}},
      {"Numpad7", {"NUM7", "NUMPAD7"}},
      {"Numpad8", {"NUM8", "NUMPAD8"}},
      {"Numpad9", {"NUM9", "NUMPAD9"}},
      {"Backquote", {"BACKQUOTE", "`"}},
      {"Backslash", {"BACKSLASH", "\\"}},
      {"BracketLeft", {"BRACKETLEFT", "["}},
      {"BracketRight", {"BRACKETRIGHT", "]"}},
      {"Comma", {"COMMA", ","}},
      {"Equal", {"EQUAL", "="}},
      {"Minus", {"MINUS", "-"}},
      {"Period", {"PERIOD", "."}},
      {"Quote", {"QUOTE", "'"}},
      {"Semicolon", {"SEMICOLON", ";"}},
      {"Slash", {"SLASH", "/"}},
      {"Backspace", {"BACKSPACE"}},
      {"CapsLock", {"CAPSLOCK"}},
      {"Enter", {"ENTER"}},
      {"Space", {"SPACE"}},
      {"Tab", {"TAB"}},
      {"Delete", {"DELETE"}},
      {"End", {"END"}},
      {"Home", {"HOME"}},
      {"Insert", {"INSERT"}},
      {"PageDown", {"PAGEDOWN"}},
      {"PageUp", {"PAGEUP"}},
      {"PrintScreen", {"PRINTSCREEN"}},
      {"ScrollLock", {"SCROLLLOCK"}},
      {"NumLock", {"NUMLOCK"}},
      {"Escape", {"ESCAPE", "ESC"}},
      {"Pause", {"PAUSE", "PAUSEBREAK"}},
      {"ArrowDown", {"ARROWDOWN", "DOWN"}},
      {"ArrowLeft", {"ARROWLEFT", "LEFT"}},
      {"ArrowRight", {"ARROWRIGHT", "RIGHT"}},
      {"ArrowUp", {"ARROWUP", "UP"}},
      {"NumpadAdd", {"NUMPADADD", "NUMPADPLUS", "NUMADD", "NUMPLUS"}},
      {"NumpadDecimal", {"NUMPADDECIMAL", "NUMDECIMAL"}},
      {"NumpadDivide", {"NUMPADDIVIDE", "NUMDIVIDE"}},
      {"NumpadEnter", {"NUMPADENTER", "NUMENTER"}},
      {"NumpadEqual", {"NUMPADEQUAL", "NUMEQUAL"}},
      {"NumpadMultiply", {"NUMPADMULTIPLY", "NUMMULTIPLY"}},
      {"NumpadSubtract", {"NUMPADSUBTRACT", "NUMSUBTRACT"}},
      {"AudioVolumeDown", {"AUDIOVOLUMEDOWN", "VOLUMEDOWN"}},
      {"AudioVolumeMute", {"AUDIOVOLUMEMUTE", "VOLUMEMUTE"}},
      {"AudioVolumeUp", {"AUDIOVOLUMEUP", "VOLUMEUP"}},
      {"MediaPlay", {"MEDIAPLAY"}},
      {"MediaPause", {"MEDIAPAUSE"}},
      {"MediaPlayPause", {"MEDIAPLAYPAUSE"}},
      {"MediaStop", {"MEDIASTOP"}},
      {"MediaTrackNext", {"MEDIATRACKNEXT"}},
      {"MediaTrackPrevious", {"MEDIATRACKPREV", "MEDIATRACKPREVIOUS"}},
  };
  return keys;
}

TEST(Accelerator, EveryKeyNameAloneAndAfterAModifier) {
  // Gathers the spellings as they are tried. The main loop shows that each name listed here
  // parses; the last loop uses this set for the other direction, that the parser's own names are
  // all listed here.
  std::set<std::string> names;
  for (const auto& key : all_keys()) {
    for (const auto& name : key.names) {
      SCOPED_TRACE(name);
      names.insert(name);
      auto alone = voice::parse_accelerator(name);
      // Fatal, because the next lines read through the result, which holds a value only when the
      // parse succeeded.
      ASSERT_TRUE(alone) << alone.error();
      EXPECT_EQ(alone->code, key.code);
      EXPECT_EQ(alone->modifiers, 0u);
      // The same name behind a modifier must still give the same key and exactly the Shift bit.
      // This matters for names that are punctuation: "Shift+-" has to be Minus, and "Shift+=" has
      // to be Equal.
      auto with = voice::parse_accelerator("Shift+" + name);
      ASSERT_TRUE(with) << with.error();
      EXPECT_EQ(with->code, key.code);
      EXPECT_EQ(with->modifiers, kModShift);
    }
  }
  // Letters give 26 x 2 = 52 names, digits 20, F keys 24, numpad digits 20, punctuation 22, the
  // single-name keys from Backspace to NumLock 14, Escape and Pause 4, arrows 8, numpad operators
  // 4 + 6 x 2 = 16, volume 6 and media 7: 193 together. Adding a name to the format means changing
  // this number and the list.
  EXPECT_EQ(names.size(), 193u);
  // Counted by key: 26 letters, 10 digits, 24 F keys, 10 numpad digits, 11 punctuation keys, 14
  // single-name keys, Escape and Pause, 4 arrows, 7 numpad operators, 3 volume and 6 media keys.
  EXPECT_EQ(all_keys().size(), 117u);
  // And the parser knows no name beyond these.
  for (const auto& k : voice::accelerator_key_names()) EXPECT_TRUE(names.count(std::string(k.name))) << k.name;
}

TEST(Accelerator, ModifierWordsCaseAndWhiteSpace) {
  // The words that offer a choice, such as CmdOrCtrl, mean Control here, while plain Cmd and
  // Command mean Super. A modifier given twice, as in "Ctrl+Ctrl+K", sets its bit once and is no
  // error.
  const Case cases[] = {
      {"  ctrl + shift + k  ", kModControl | kModShift, "KeyK"},
      {"k", 0, "KeyK"},
      {"CmdOrCtrl+Space", kModControl, "Space"},
      {"CommandOrControl+Space", kModControl, "Space"},
      {"cmdorcontrol+space", kModControl, "Space"},
      {"CommandOrCtrl+Space", kModControl, "Space"},
      {"Control+KeyK", kModControl, "KeyK"},
      {"CTRL+k", kModControl, "KeyK"},
      {"Cmd+Space", kModSuper, "Space"},
      {"Command+Space", kModSuper, "Space"},
      {"Super+Space", kModSuper, "Space"},
      {"Option+Space", kModAlt, "Space"},
      {"Alt+Space", kModAlt, "Space"},
      {"`", 0, "Backquote"},
      {"NumPlus", 0, "NumpadAdd"},
      {"Ctrl+Ctrl+K", kModControl, "KeyK"},
      {"Alt+Control+Shift+Super+F24", kModAlt | kModControl | kModShift | kModSuper, "F24"},
      {"\u017Fhift+k", kModShift, "KeyK"},          // LATIN SMALL LETTER LONG S upper-cases to S
      {"Ctrl+\u3000K\u00A0", kModControl, "KeyK"},  // parts lose Unicode white space
      {"ctrl+-", kModControl, "Minus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = voice::parse_accelerator(c.text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->modifiers, c.modifiers);
    EXPECT_EQ(a->code, c.code);
  }
}

// The rows cover an empty text, modifiers with no key, a key before its modifier, two keys, an
// empty part at either end or in the middle, and a missing "+". The separator itself has no key
// name, so "Plus" and "+" fail as well. F0 and F25 lie just outside the range F1 to F24.
TEST(Accelerator, RejectedForms) {
  // The last ones are stems of key names, no names of their own.
  const char* rejected[] = {
      "",         "Shift",     "Ctrl+Shift",     "K+Ctrl",  "Ctrl+K+J",  "Ctrl+",
      "+K",       "Ctrl++K",   "Ctrl+ +K",       "Ctrl K",  "Ctrl+Plus", "Plus",
      "+",        "ShiftLeft", "Ctrl+ShiftLeft", "Hyper+K", "Ctrl+F25",  "KeyAA",
      "Numpad10", "\u00DF",    "Ctrl+\u00E9",    "Key",     "Digit",     "Num",
      "Numpad",   "F0",        "Media",          "Arrow",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    // Only the refusal is checked, not its message. The check is not fatal, so one form wrongly
    // accepted does not hide the rows after it.
    EXPECT_FALSE(voice::parse_accelerator(text));
  }
}

// Compares whole parsed values: order of modifiers, aliases and case must leave no trace in them.
// "Shift+Alt+1" and "option+SHIFT+digit1" both come to Shift | Alt with Digit1.
TEST(Accelerator, SameShortcutHoweverSpelled) {
  EXPECT_EQ(*voice::parse_accelerator("ctrl+k"), *voice::parse_accelerator("Control+KeyK"));
  EXPECT_EQ(*voice::parse_accelerator("Shift+Alt+1"), *voice::parse_accelerator("option+SHIFT+digit1"));
  // Both have the key KeyK and differ only in the Shift bit, so equality has to look at the
  // modifiers too.
  EXPECT_FALSE(*voice::parse_accelerator("Ctrl+K") == *voice::parse_accelerator("Ctrl+Shift+K"));
}

}  // namespace
