// The Windows entry point: the same assembly as the Linux one, on the Win32 window backend,
// with the thread execution state for keep-awake. The backend's tree lives in a job object, so
// nothing needs to become a subreaper; the system asks a GUI program to end by closing its
// windows, which takes the normal exit with its clean-up.
#include <cstdlib>
#include <memory>

#include "app/context_phase.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "context/assets_data.hpp"
#include "keep_awake/keep_awake.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "plugins/dialog.hpp"
#include "plugins/global_shortcut.hpp"
#include "plugins/shell_open.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/updater.hpp"
#include "shell/core/app.hpp"
#include "shell/services/tray.hpp"
#include "shell/win/services.hpp"
#include "shell/win/win_backend.hpp"
#include "voice/handlers.hpp"

using namespace dornix;

namespace {

void fail_build(const std::string& error) {
  base::log_line("error while building Dornix: " + error);
  std::_Exit(app::kFatalExitCode);
}

}  // namespace

int main() {
  std::unique_ptr<shell::Backend> backend = shell::win::make_win_backend();
  shell::AppBuilder builder(std::move(backend));

  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(&app::on_second_instance))
      .plugin(std::make_unique<plugins::ShellOpenPlugin>(shell::win::make_url_opener()))
      .plugin(std::make_unique<plugins::DialogPlugin>(shell::win::make_dialog_service()))
      .plugin(std::make_unique<plugins::UpdaterPlugin>(&platform::collect_args,
                                                       [](const shell::AppHandle& app) {
                                                         for (const auto& window : app.windows()) (void)window.hide();
                                                       }))
      .plugin(std::make_unique<plugins::GlobalShortcutPlugin>(&shell::win::make_shortcut_backend))
      .plugin(std::make_unique<shell::PlaceholderPlugin>("notification"));

  app::PlatformServices services;
  services.make_sleep_inhibitor = [] {
    return platform::make_system_sleep_inhibitor(std::string(keep_awake::kHoldAppName),
                                                 std::string(keep_awake::kHoldReason));
  };
  services.collect_args = &platform::collect_args;

  builder.invoke_handler(&voice::invoke_handler)
      .on_window_event(&voice::handle_window_event)
      .setup([services](shell::AppHandle& app) { return app::setup_app(app, services); });

  shell::AssetTable assets = context::embedded_asset_table();
  shell::AppContext context = app::create_app_context(context::compiled_tables(), assets);

  auto app = builder.build_app(std::move(context));
  if (!app) fail_build(app.error());
  app->handle().manage<shell::Tray>(shell::win::make_tray_backend());
  app->run(&app::handle_run_event);
}
