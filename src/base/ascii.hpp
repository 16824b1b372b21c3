#pragma once
// ASCII character classes and percent-decoding, for addresses and request paths. Each class
// takes any character type, so code points above ASCII never match.
#include <string>
#include <string_view>

namespace dornix::base {

template <class C>
constexpr bool is_ascii_digit(C c) {
  return c >= C('0') && c <= C('9');
}
template <class C>
constexpr bool is_ascii_alpha(C c) {
  return (c >= C('a') && c <= C('z')) || (c >= C('A') && c <= C('Z'));
}
template <class C>
constexpr bool is_ascii_alnum(C c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
template <class C>
constexpr bool is_ascii_hex(C c) {
  return is_ascii_digit(c) || (c >= C('a') && c <= C('f')) || (c >= C('A') && c <= C('F'));
}
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// `text` begins with `prefix`, ASCII letters compared without case.
constexpr bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  return true;
}
// The value of a hexadecimal digit, -1 for any other character.
template <class C>
constexpr int hex_value(C c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - C('0'));
  if (c >= C('a') && c <= C('f')) return static_cast<int>(c - C('a')) + 10;
  if (c >= C('A') && c <= C('F')) return static_cast<int>(c - C('A')) + 10;
  return -1;
}

// "%XY" with two hexadecimal digits becomes the byte XY; every other byte stays as it is.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace dornix::base
