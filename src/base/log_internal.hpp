#pragma once
// What the log needs of each system.
#include <cstddef>
#include <string_view>

namespace dornix::base {

// One write of a leading part of `bytes` to standard error: the count written, or a negative
// number with errno set.
std::ptrdiff_t write_stderr_once(std::string_view bytes);

}  // namespace dornix::base
