#pragma once
// Text from outside (child output, paths, arguments): decoded as UTF-8 with every invalid
// sequence read as U+FFFD, and trimmed of Unicode white space.
#include <span>
#include <string>
#include <string_view>

namespace dornix::shell {

std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const unsigned char> bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

bool is_valid_utf8(std::string_view bytes);

// Appends one code point in UTF-8.
void append_utf8(std::string& out, char32_t c);

// Both ends, the start only, the end only. Bytes that do not decode are kept: they are text,
// not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace dornix::shell
