#include "shell/core/events.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace dornix::shell {

namespace {

bool letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  if (static_cast<std::size_t>(length) != name.size()) return false;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;  // not UTF-8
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
