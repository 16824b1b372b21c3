/*
 * Makes one write call on descriptor 2, returning its result unchanged.
 */
#include <unistd.h>

#include "base/log_internal.hpp"

namespace dornix::base {

std::ptrdiff_t write_stderr_once(std::string_view bytes) { return ::write(2, bytes.data(), bytes.size()); }

}  // namespace dornix::base
