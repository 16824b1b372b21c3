#pragma once
// The setup step's one part that differs by system.
#include "app/setup.hpp"

namespace dornix::app {

// An update that a kill cut short is finished, or what it left removed, before anything of the
// install is used; the shell may then restart as the new version. On Windows there is none: the
// installer puts a new version in place itself.
void finish_interrupted_update(const PlatformServices& services);

}  // namespace dornix::app
