/*
 * Lets setup_app make the same first call on Windows, without effect.
 */
#include "app/setup_internal.hpp"

namespace dornix::app {

void finish_interrupted_update(const PlatformServices&) {}

}  // namespace dornix::app
