/*
 * Turns a shortcut text into modifier bits and one key code. The text is cut at its plus signs,
 * the parts are upper-cased through ICU, and each word is tried as a modifier before the generated
 * key table is searched. A text without a plus takes a shorter path that accepts a key name alone.
 */
#include "voice/accelerator.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace dornix::voice {

namespace {

// Generated from the key table, src/shell/services/keys.json.
constexpr KeyName kKeyNames[] = {
#include "key_names.inc"
};

// Full Unicode upper case, so that 'ß' reads "SS" and 'ſ' reads "S".
std::string upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result equal for all users; Turkish rules would give "i" a dotted
  // capital that matches no plain "I".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::uint32_t> modifier_of(std::string_view word) {
  if (word == "ALT" || word == "OPTION") return shell::kModAlt;
  // The "or" forms mean Control, while plain "CMD" below means Super.
  if (word == "CONTROL" || word == "CTRL" || word == "CMDORCTRL" || word == "CMDORCONTROL" || word == "COMMANDORCTRL" ||
      word == "COMMANDORCONTROL")
    return shell::kModControl;
  if (word == "SHIFT") return shell::kModShift;
  if (word == "SUPER" || word == "CMD" || word == "COMMAND") return shell::kModSuper;
  return std::nullopt;
}

std::optional<std::string_view> key_of(std::string_view word) {
  // The view returned comes from the static table, so it stays valid after a temporary `word` is
  // gone.
  for (const auto& k : accelerator_key_names())
    if (k.name == word) return k.code;
  return std::nullopt;
}

}  // namespace

std::span<const KeyName> accelerator_key_names() { return kKeyNames; }

base::Expected<shell::Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    // "Ctrl++A" gives "Ctrl", "" and "A"; the empty part is refused below.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  shell::Accelerator out;
  if (parts.size() == 1) {
    // A lone part is neither trimmed nor tried as a modifier.
    auto key = key_of(upper(parts[0]));
    if (!key) return base::Error{"not a key name: " + std::string(parts[0])};
    out.code = std::string(*key);
    return out;
  }
  bool have_key = false;
  for (std::string_view raw : parts) {
    const std::string_view part = base::trim_white_space(raw);
    if (part.empty()) return base::Error{"an empty part"};
    // "Ctrl+A+Shift" stops here at "Shift".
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
