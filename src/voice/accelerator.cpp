#include "voice/accelerator.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <deque>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace dornix::voice {

namespace {

std::vector<KeyName> make_key_names() {
  // Texts that must outlive the table (generated names) are kept here.
  static std::deque<std::string> owned;  // never moves its elements
  std::vector<KeyName> out;
  auto keep = [](std::string s) -> std::string_view {
    owned.push_back(std::move(s));
    return owned.back();
  };
  auto add = [&](std::string_view name, std::string_view code) { out.push_back({name, code}); };
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string_view code = keep(std::string("Key") + c);
    add(keep(std::string(1, c)), code);
    add(keep("KEY" + std::string(1, c)), code);
  }
  for (char c = '0'; c <= '9'; ++c) {
    const std::string_view code = keep(std::string("Digit") + c);
    add(keep(std::string(1, c)), code);
    add(keep("DIGIT" + std::string(1, c)), code);
  }
  for (int i = 1; i <= 24; ++i) {
    const std::string name = "F" + std::to_string(i);
    add(keep(name), keep(name));
  }
  for (char c = '0'; c <= '9'; ++c) {
    const std::string_view code = keep(std::string("Numpad") + c);
    add(keep("NUM" + std::string(1, c)), code);
    add(keep("NUMPAD" + std::string(1, c)), code);
  }
  const std::vector<KeyName> fixed = {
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
  out.insert(out.end(), fixed.begin(), fixed.end());
  return out;
}

// Full Unicode upper case, so that 'ß' reads "SS" and 'ſ' reads "S".
std::string upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::uint32_t> modifier_of(std::string_view word) {
  if (word == "ALT" || word == "OPTION") return shell::kModAlt;
  if (word == "CONTROL" || word == "CTRL" || word == "CMDORCTRL" || word == "CMDORCONTROL" || word == "COMMANDORCTRL" ||
      word == "COMMANDORCONTROL")
    return shell::kModControl;
  if (word == "SHIFT") return shell::kModShift;
  if (word == "SUPER" || word == "CMD" || word == "COMMAND") return shell::kModSuper;
  return std::nullopt;
}

std::optional<std::string_view> key_of(std::string_view word) {
  for (const auto& k : accelerator_key_names())
    if (k.name == word) return k.code;
  return std::nullopt;
}

}  // namespace

const std::vector<KeyName>& accelerator_key_names() {
  static const std::vector<KeyName> names = make_key_names();
  return names;
}

base::Expected<shell::Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  shell::Accelerator out;
  if (parts.size() == 1) {
    auto key = key_of(upper(parts[0]));
    if (!key) return base::Error{"not a key name: " + std::string(parts[0])};
    out.code = std::string(*key);
    return out;
  }
  bool have_key = false;
  for (std::string_view raw : parts) {
    const std::string_view part = base::trim_white_space(raw);
    if (part.empty()) return base::Error{"an empty part"};
    if (have_key) return base::Error{"the key must come last"};
    const std::string word = upper(part);
    if (auto mod = modifier_of(word)) {
      out.modifiers |= *mod;
    } else if (auto key = key_of(word)) {
      out.code = std::string(*key);
      have_key = true;
    } else {
      return base::Error{"unknown word: " + std::string(part)};
    }
  }
  if (!have_key) return base::Error{"no key"};
  return out;
}

}  // namespace dornix::voice
