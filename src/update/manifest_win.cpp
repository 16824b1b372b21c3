/*
 * Picks the target key at compile time, accepting both GCC-style and MSVC processor macros.
 */
#include "update/manifest.hpp"

namespace dornix::update {

std::string_view current_target() {
#if defined(__x86_64__) || defined(_M_X64)
  return kTargetWindowsX86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "windows-aarch64";
#else
  return kTargetUnknown;
#endif
}

}  // namespace dornix::update
