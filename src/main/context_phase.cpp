/*
 * Builds the app context on a separate thread with its own stack size, waits for the result in a
 * shared slot, and ends the process if none arrives.
 */
#include "main/context_phase.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "context/build.hpp"
#include "shell/core/thread.hpp"

namespace dornix::main {

shell::AppContext create_app_context(const context::ContextTables& tables, shell::AssetTable assets) {
  auto slot = std::make_shared<std::optional<shell::AppContext>>();
  shell::JoinHandle thread;
  try {
    thread = shell::spawn_named_thread(
        "dornix-context", kContextThreadStack,
        [slot, &tables, assets = std::move(assets)]() mutable {
          *slot = context::build_app_context_from(tables, std::move(assets));
        });
  } catch (const shell::ThreadError& e) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  // The join must come before the slot is read; it also keeps the tables, captured by reference,
  // alive for the thread's use.
  if (!thread.join() || !slot->has_value()) {
    std::fputs("[dornix] the generated context panicked during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  return std::move(**slot);
}

}  // namespace dornix::main
