/*
 * Claims the application's identifier at start, or hands the launch to the instance that holds it.
 * The guard stays with the plugin, and later launches arrive through a callback that passes them
 * on to the main thread.
 */
#include "plugins/single_instance.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/paths.hpp"
#include "shell/core/context.hpp"

namespace dornix::shell {

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {
  on_handed_over = [] {
    // _exit skips the exit handlers and the flushing that a normal exit does, so buffered output
    // would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  };
}

base::Expected<void> SingleInstancePlugin::initialise(AppHandle& app, const nlohmann::json*) {
  std::error_code ec;
  std::string cwd = platform::path_text(std::filesystem::current_path(ec));
  AppHandle handle = app;
  auto callback = callback_;
  auto acquired = platform::SingleInstance::acquire(
      app.context().settings.identifier, platform::collect_args(), cwd,
      [handle, callback](std::vector<std::string> args, std::string from) {
        handle.run_on_main([handle, callback, args = std::move(args), from = std::move(from)]() mutable {
          callback(handle, std::move(args), std::move(from));
        });
      });
  if (acquired.role == platform::SingleInstance::Role::HandedOver) {
    on_handed_over();
    // Reached only when on_handed_over has been replaced by a function that returns; the error
    // then stops the start.
    return base::Error{"another instance is running"};
  }
  // Never a second full instance beside one that cannot be told about this launch.
  if (acquired.role == platform::SingleInstance::Role::Refused) return base::Error{acquired.reason};
  guard_ = std::move(acquired.guard);
  return {};
}

}  // namespace dornix::shell
