/*
 * Runs the context build on a named thread and passes the result back through a shared optional,
 * which stays empty unless the build assigns it.
 */
#include "app/context_phase.hpp"
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/thread.hpp"
#include "context/build.hpp"

namespace dornix::app {

shell::AppContext create_app_context(const context::ContextTables& tables, shell::AssetTable assets) {
  auto slot = std::make_shared<std::optional<shell::AppContext>>();
  auto thread = base::spawn_named_thread("dornix-context", kContextThreadStack,
                                         [slot, &tables, assets = std::move(assets)]() mutable {
                                           *slot = context::build_app_context(std::move(assets), tables);
                                         });
  if (!thread) {
    base::log_line("unable to create thread with 8MiB stack: " + thread.error());
    std::_Exit(kFatalExitCode);
  }
  // The join comes first, so the slot is read only once the thread has finished writing it.
  if (!thread->join() || !slot->has_value()) {
    base::log("dornix", "the generated context panicked during its creation");
    std::_Exit(kFatalExitCode);
  }
  return std::move(**slot);
}

}  // namespace dornix::app
