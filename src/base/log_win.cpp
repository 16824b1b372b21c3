/*
 * Makes one _write call on descriptor 2, whose length parameter is unsigned.
 */
#include <io.h>

#include "base/log_internal.hpp"

namespace dornix::base {

std::ptrdiff_t write_stderr_once(std::string_view bytes) {
  return ::_write(2, bytes.data(), static_cast<unsigned>(bytes.size()));
}

}  // namespace dornix::base
