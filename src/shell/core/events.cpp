/*
 * Checks event names one code point at a time, and wraps a refusal in an error that quotes the
 * name.
 */
#include "shell/core/events.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace dornix::shell {

namespace {

// Numbers need the category test because the Alphabetic property leaves out decimal digits such as
// "7".
bool letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const base::Utf8Step step = base::next_utf8(name, i);
    if (!step.valid) return false;
    // Steps over the whole sequence, two bytes for "é", so the next round starts at a character
    // boundary.
    i += step.length;
    const auto c = static_cast<UChar32>(step.code_point);
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!letter_or_digit(c)) return false;
  }
  return true;
}

base::Expected<void> check_event_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  std::string s = "invalid event name `";
  s += name;
  s += "`: only letters, digits, '-', '/', ':' and '_' are allowed";
  return base::Error{std::move(s)};
}

}  // namespace dornix::shell
