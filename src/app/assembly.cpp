/*
 * Puts the application together in one pass: plugins and handlers go into a builder, the context
 * is created and optionally adjusted, and the builder then turns both into the running shell. The
 * platform's parts are moved into the plugins that use them, so a PlatformParts value serves for
 * one build. The tray is added last, because it is managed through the handle of a built
 * application.
 */
#include "app/assembly.hpp"

#include <cstdlib>
#include <string>

#include "app/context_phase.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "context/assets_data.hpp"
#include "keep_awake/keep_awake.hpp"
#include "platform/paths.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "plugins/dialog.hpp"
#include "plugins/global_shortcut.hpp"
#include "plugins/notification.hpp"
#include "plugins/shell_open.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/updater.hpp"
#include "voice/handlers.hpp"

namespace dornix::app {

namespace {

// _Exit ends the process without running destructors or exit handlers, so nothing half-built is
// torn down.
[[noreturn]] void fail_build(const std::string& error) {
  base::log_line("error while building Dornix: " + error);
  std::_Exit(kFatalExitCode);
}

}  // namespace

shell::App build_shell(PlatformParts parts) {
  // Noted before the move below, which leaves the pointer null in either case.
  const bool have_window_system = parts.window_system != nullptr;
  shell::AppBuilder builder(std::move(parts.window_system));

  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(&on_second_instance))
      .plugin(std::make_unique<plugins::ShellOpenPlugin>(std::move(parts.url_opener)))
      .plugin(std::make_unique<plugins::DialogPlugin>(std::move(parts.dialogs)))
      .plugin(std::make_unique<plugins::UpdaterPlugin>(&platform::collect_args,
                                                       [](const shell::AppHandle& app) {
                                                         // Hiding is best effort: a window that fails to hide
                                                         // does not stop the others.
                                                         for (const auto& window : app.windows()) (void)window.hide();
                                                       }))
      .plugin(std::make_unique<plugins::GlobalShortcutPlugin>(std::move(parts.make_shortcut_driver)))
      .plugin(std::make_unique<plugins::NotificationPlugin>(std::move(parts.notifications)));

  PlatformServices services;
  services.make_sleep_inhibitor = [] {
    return platform::make_system_sleep_inhibitor(std::string(keep_awake::kHoldAppName),
                                                 std::string(keep_awake::kHoldReason));
  };
  services.collect_args = &platform::collect_args;

  // The services are captured by value, so the setup step does not depend on this function's
  // locals.
  builder.invoke_handler(&voice::invoke_handler)
      .on_window_event(&voice::handle_window_event)
      .setup([services](shell::AppHandle& app) { return setup_app(app, services); });

  shell::AssetTable assets = context::embedded_asset_table();
  shell::AppContext context = create_app_context(context::compiled_tables(), assets);
  if (parts.adjust_context) parts.adjust_context(context);

  // Checked only after the context exists, so a failure to create the context is the one reported
  // when both go wrong.
  if (!have_window_system) fail_build("cannot open the display");
  auto app = builder.build_app(std::move(context));
  if (!app) fail_build(app.error());
  app->handle().manage<shell::Tray>(parts.make_tray_driver());
  return std::move(*app);
}

}  // namespace dornix::app
