// The accelerator format: every key name, the modifier words, case folding and the
// rejected forms.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "voice/accelerator.hpp"

using namespace dornix;
using shell::kModAlt;
using shell::kModControl;
using shell::kModShift;
using shell::kModSuper;

namespace {

struct Case {
  const char* text;
  std::uint32_t modifiers;
  const char* code;
};

// Every name of the format with the key it gives, written out rather than generated, so a
// name lost from the parser's table shows here.
const std::map<std::string, std::string>& all_names() {
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    for (char c = 'A'; c <= 'Z'; ++c) {
      m[std::string(1, c)] = std::string("Key") + c;
      m["KEY" + std::string(1, c)] = std::string("Key") + c;
    }
    for (char c = '0'; c <= '9'; ++c) {
      m[std::string(1, c)] = std::string("Digit") + c;
      m["DIGIT" + std::string(1, c)] = std::string("Digit") + c;
      m["NUM" + std::string(1, c)] = std::string("Numpad") + c;
      m["NUMPAD" + std::string(1, c)] = std::string("Numpad") + c;
    }
    for (int i = 1; i <= 24; ++i) m["F" + std::to_string(i)] = "F" + std::to_string(i);
    const std::pair<const char*, const char*> rest[] = {
        {"BACKQUOTE", "Backquote"},
        {"`", "Backquote"},
        {"BACKSLASH", "Backslash"},
        {"\\", "Backslash"},
        {"BRACKETLEFT", "BracketLeft"},
        {"[", "BracketLeft"},
        {"BRACKETRIGHT", "BracketRight"},
        {"]", "BracketRight"},
        {"COMMA", "Comma"},
        {",", "Comma"},
        {"EQUAL", "Equal"},
        {"=", "Equal"},
        {"MINUS", "Minus"},
        {"-", "Minus"},
        {"PERIOD", "Period"},
        {".", "Period"},
        {"QUOTE", "Quote"},
        {"'", "Quote"},
        {"SEMICOLON", "Semicolon"},
        {";", "Semicolon"},
        {"SLASH", "Slash"},
        {"/", "Slash"},
        {"BACKSPACE", "Backspace"},
        {"CAPSLOCK", "CapsLock"},
        {"ENTER", "Enter"},
        {"SPACE", "Space"},
        {"TAB", "Tab"},
        {"DELETE", "Delete"},
        {"END", "End"},
        {"HOME", "Home"},
        {"INSERT", "Insert"},
        {"PAGEDOWN", "PageDown"},
        {"PAGEUP", "PageUp"},
        {"PRINTSCREEN", "PrintScreen"},
        {"SCROLLLOCK", "ScrollLock"},
        {"NUMLOCK", "NumLock"},
        {"ESCAPE", "Escape"},
        {"ESC", "Escape"},
        {"PAUSE", "Pause"},
        {"PAUSEBREAK", "Pause"},
        {"ARROWDOWN", "ArrowDown"},
        {"DOWN", "ArrowDown"},
        {"ARROWLEFT", "ArrowLeft"},
        {"LEFT", "ArrowLeft"},
        {"ARROWRIGHT", "ArrowRight"},
        {"RIGHT", "ArrowRight"},
        {"ARROWUP", "ArrowUp"},
        {"UP", "ArrowUp"},
        {"NUMPADADD", "NumpadAdd"},
        {"NUMPADPLUS", "NumpadAdd"},
        {"NUMADD", "NumpadAdd"},
        {"NUMPLUS", "NumpadAdd"},
        {"NUMPADDECIMAL", "NumpadDecimal"},
        {"NUMDECIMAL", "NumpadDecimal"},
        {"NUMPADDIVIDE", "NumpadDivide"},
        {"NUMDIVIDE", "NumpadDivide"},
        {"NUMPADENTER", "NumpadEnter"},
        {"NUMENTER", "NumpadEnter"},
        {"NUMPADEQUAL", "NumpadEqual"},
        {"NUMEQUAL", "NumpadEqual"},
        {"NUMPADMULTIPLY", "NumpadMultiply"},
        {"NUMMULTIPLY", "NumpadMultiply"},
        {"NUMPADSUBTRACT", "NumpadSubtract"},
        {"NUMSUBTRACT", "NumpadSubtract"},
        {"AUDIOVOLUMEDOWN", "AudioVolumeDown"},
        {"VOLUMEDOWN", "AudioVolumeDown"},
        {"AUDIOVOLUMEMUTE", "AudioVolumeMute"},
        {"VOLUMEMUTE", "AudioVolumeMute"},
        {"AUDIOVOLUMEUP", "AudioVolumeUp"},
        {"VOLUMEUP", "AudioVolumeUp"},
        {"MEDIAPLAY", "MediaPlay"},
        {"MEDIAPAUSE", "MediaPause"},
        {"MEDIAPLAYPAUSE", "MediaPlayPause"},
        {"MEDIASTOP", "MediaStop"},
        {"MEDIATRACKNEXT", "MediaTrackNext"},
        {"MEDIATRACKPREV", "MediaTrackPrevious"},
        {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
    };
    for (const auto& [name, code] : rest) m[name] = code;
    return m;
  }();
  return names;
}

TEST(Accelerator, EveryKeyNameAloneAndAfterAModifier) {
  std::set<std::string> keys;
  for (const auto& [name, code] : all_names()) {
    SCOPED_TRACE(name);
    keys.insert(code);
    auto alone = voice::parse_accelerator(name);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->code, code);
    EXPECT_EQ(alone->modifiers, 0u);
    auto with = voice::parse_accelerator("Shift+" + name);
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(with->code, code);
    EXPECT_EQ(with->modifiers, kModShift);
  }
  EXPECT_EQ(all_names().size(), 193u);
  EXPECT_EQ(keys.size(), 117u);
  // And the parser knows no name beyond these.
  for (const auto& k : voice::accelerator_key_names()) EXPECT_TRUE(all_names().count(std::string(k.name))) << k.name;
}

TEST(Accelerator, ModifierWordsCaseAndWhiteSpace) {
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

TEST(Accelerator, RejectedForms) {
  const char* rejected[] = {
      "",         "Shift",     "Ctrl+Shift",     "K+Ctrl",  "Ctrl+K+J",  "Ctrl+",
      "+K",       "Ctrl++K",   "Ctrl+ +K",       "Ctrl K",  "Ctrl+Plus", "Plus",
      "+",        "ShiftLeft", "Ctrl+ShiftLeft", "Hyper+K", "Ctrl+F25",  "KeyAA",
      "Numpad10", "\u00DF",    "Ctrl+\u00E9",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(voice::parse_accelerator(text));
  }
}

TEST(Accelerator, SameShortcutHoweverSpelled) {
  EXPECT_EQ(*voice::parse_accelerator("ctrl+k"), *voice::parse_accelerator("Control+KeyK"));
  EXPECT_EQ(*voice::parse_accelerator("Shift+Alt+1"), *voice::parse_accelerator("option+SHIFT+digit1"));
  EXPECT_FALSE(*voice::parse_accelerator("Ctrl+K") == *voice::parse_accelerator("Ctrl+Shift+K"));
}

}  // namespace
