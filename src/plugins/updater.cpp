/*
 * Registers a service whose `make` builds an updater on demand. The settings are parsed once at
 * start, while the command line and the executable's path are read at each call of `make`.
 */
#include "plugins/updater.hpp"

#include <filesystem>

#include "platform/process.hpp"
#include "shell/core/context.hpp"

namespace dornix::plugins {

base::Expected<void> UpdaterPlugin::initialise(shell::AppHandle& app, const nlohmann::json* settings) {
  // Settings that do not parse leave the shell without updates rather than without a start.
  auto parsed = update::parse_updater_settings(settings);
  update::UpdaterService service;
  if (parsed) {
    // Everything is captured by copy, so `make` does not refer back to the plugin.
    service.make = [app, settings = *parsed, args = args_,
                    before_exit = before_exit_]() -> base::Expected<std::unique_ptr<update::Updater>> {
      update::UpdaterConfig config;
      config.settings = settings;
      config.current_version = app.context().package_identity.version;
      config.target = std::string(update::current_target());
      if (args) config.args = args();
      auto exe = platform::current_exe_path();
      if (!exe) return base::Error{"cannot find the running executable"};
      config.executable = *exe;
      config.install_dir = config.executable.parent_path();
      if (before_exit) config.before_exit = [app, before_exit] { before_exit(app); };
      return update::make_updater(std::move(config));
    };
  }
  // Registered even when the settings did not parse; `make` is then left unset, and the user of
  // the service has to allow for that.
  app.manage<update::UpdaterService>(std::move(service));
  return {};
}

}  // namespace dornix::plugins
