#pragma once
// The one UTF-8 codec of the shell. Invalid input follows the maximal-subpart rule: each
// maximal prefix of a valid sequence reads as one U+FFFD.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dornix::base {

struct Utf8Step {
  char32_t code_point;  // U+FFFD for an invalid sequence
  std::size_t length;   // bytes taken, at least 1
  bool valid;
};
// The code point that starts at `text[at]` (at < text.size()).
Utf8Step next_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const unsigned char> bytes);
// Appends one code point in UTF-8.
void append_utf8(std::string& out, char32_t c);

// UTF-16, as Windows speaks it. Invalid UTF-8 becomes U+FFFD; an unpaired surrogate gives nothing.
std::u16string utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view units);
// Each unpaired surrogate becomes U+FFFD; every valid pair stays its character.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Windows only (utf8_win.cpp), where wchar_t is a UTF-16 unit.
std::wstring widen(std::string_view text);
// Lossy: an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace dornix::base
