#include "app/setup_internal.hpp"

#include "base/log.hpp"
#include "platform/process.hpp"
#include "update/install.hpp"
#include "update/restart.hpp"

namespace dornix::app {

// Only the instance gets here, so no other start of this user updates it now.
void finish_interrupted_update(const PlatformServices& services) {
  auto exe = platform::current_exe_path();
  if (!exe) return;
  auto tidied = update::tidy_interrupted_updates(exe->parent_path());
  if (!tidied) {
    base::log("updater", "cannot finish an interrupted update: " + tidied.error());
    return;
  }
  // This process is the old version: the new one starts in its place.
  if (*tidied) update::restart_now(*exe, services.collect_args());
}

}  // namespace dornix::app
