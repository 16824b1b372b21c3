#pragma once
// Text from outside (child output, paths, arguments), trimmed of Unicode white space.
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace dornix::base {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Both ends, the end only. Bytes that do not decode are kept: they are text, not white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace dornix::base
