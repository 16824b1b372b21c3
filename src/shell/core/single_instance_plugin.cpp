/*
 * Acquires the single-instance guard for the application's identifier at start-up, or, when
 * another process took the hand-over, ends this one before it goes further.
 */
#include "shell/core/single_instance_plugin.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "shell/core/context.hpp"
#include "shell/core/paths.hpp"

namespace dornix::shell {

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {
  on_handed_over = [] {
    // `_exit` runs no exit handlers and flushes no stdio buffers, so both streams are flushed by
    // hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  };
}

Expected<void> SingleInstancePlugin::initialise(AppHandle& app, const nlohmann::json*) {
  std::error_code ec;
  std::string cwd = path_text(std::filesystem::current_path(ec));
  AppHandle handle = app;
  auto callback = callback_;
  auto acquired = SingleInstance::acquire(
      app.context().settings.identifier, collect_args(), cwd,
      [handle, callback](std::vector<std::string> args, std::string from) {
        // Posted to the main thread; `mutable` lets the task move its captured strings on.
        handle.run_on_main([handle, callback, args = std::move(args), from = std::move(from)]() mutable {
          callback(handle, std::move(args), std::move(from));
        });
      });
  if (acquired.role == SingleInstance::Role::HandedOver) {
    on_handed_over();
    // Reached when a replaced `on_handed_over` returns.
    return Error{"another instance is running"};
  }
  guard_ = std::move(acquired.guard);
  return {};
}

}  // namespace dornix::shell
