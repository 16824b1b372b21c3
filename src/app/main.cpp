// The entry point: assembles the shell, builds the compiled-in context on a thread of its
// own, builds the application and gives the main thread to the event loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/context_phase.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "context/assets_data.hpp"
#include "keep_awake/keep_awake.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "plugins/dialog.hpp"
#include "plugins/global_shortcut.hpp"
#include "plugins/shell_open.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/updater.hpp"
#include "shell/core/app.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/url_opener.hpp"
#include "shell/services/tray.hpp"
#include "shell/x11/global_shortcuts.hpp"
#include "voice/handlers.hpp"

#ifdef DORNIX_TEST_BUILD
// A build for the end-to-end tests only; the shipped shell never has this.
#include "test_build.hpp"
#endif

using namespace dornix;

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_terminate_signal(int) {
  const char byte = 1;
  (void)!write(g_signal_pipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP (the terminal closed) ask for the normal exit, so the backend's
// tree is ended on the way.
void exit_on_terminate_signals(shell::AppHandle app) {
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  base::spawn_detached([app] {
    char byte;
    while (read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {}
    if (!app.exit_app(0)) std::_Exit(0);
  });
}

void fail_build(const std::string& error) {
  base::log_line("error while building Dornix: " + error);
  std::_Exit(app::kFatalExitCode);
}

}  // namespace

int main(int argc, char** argv) {
  // The backend's tree is held by its keeper, which reaps its orphans; the shell itself is
  // no subreaper, so that nothing it starts otherwise (a browser) is taken into that tree.
  platform::ignore_sigpipe();

  std::unique_ptr<shell::Backend> backend = shell::gtk::make_gtk_backend(&argc, &argv);
  const bool have_backend = backend != nullptr;
  shell::AppBuilder builder(std::move(backend));

  std::shared_ptr<shell::DialogService> dialogs = shell::gtk::make_dialog_service();
#ifdef DORNIX_TEST_BUILD
  dialogs = test_build::logged(std::move(dialogs));
#endif

  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(&app::on_second_instance))
      .plugin(std::make_unique<plugins::ShellOpenPlugin>(shell::gtk::make_url_opener()))
      .plugin(std::make_unique<plugins::DialogPlugin>(std::move(dialogs)))
      .plugin(std::make_unique<plugins::UpdaterPlugin>(&platform::collect_args,
                                                       [](const shell::AppHandle& app) {
                                                         for (const auto& window : app.windows()) (void)window.hide();
                                                       }))
      .plugin(std::make_unique<plugins::GlobalShortcutPlugin>(&shell::x11::make_shortcut_backend))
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
#ifdef DORNIX_TEST_BUILD
  test_build::apply(context);
#endif

  if (!have_backend) fail_build("cannot open the display");
  auto app = builder.build_app(std::move(context));
  if (!app) fail_build(app.error());
  app->handle().manage<shell::Tray>(shell::gtk::make_tray_backend());

  exit_on_terminate_signals(app->handle());
  app->run(&app::handle_run_event);
}
