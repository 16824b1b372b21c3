/*
 * Picks the manifest's target key at compile time from the processor macros.
 */
#include "update/manifest.hpp"

namespace dornix::update {

std::string_view current_target() {
#if defined(__x86_64__)
  return kTargetLinuxX86_64;
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return kTargetUnknown;
#endif
}

}  // namespace dornix::update
