// The Linux entry point: the shell assembled on the GTK window system and its desktop
// services, the terminate signals turned into the normal exit, then the event loop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/assembly.hpp"
#include "app/setup.hpp"
#include "base/thread.hpp"
#include "platform/process.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_window_system.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/url_opener.hpp"
#include "shell/x11/global_shortcuts.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  // The backend's tree is held by its keeper, which reaps its orphans, and by a cgroup of its
  // own where the user has one; the shell itself is no subreaper, so that nothing it starts
  // otherwise (a browser) is taken into that tree.
  platform::ignore_sigpipe();

  app::PlatformParts parts;
  parts.window_system = shell::gtk::make_gtk_window_system(&argc, &argv);
  parts.dialogs = shell::gtk::make_dialog_service();
#ifdef DORNIX_TEST_BUILD
  parts.dialogs = test_build::logged(std::move(parts.dialogs));
  parts.adjust_context = &test_build::apply;
#endif
  parts.url_opener = shell::gtk::make_url_opener();
  parts.notifications = shell::gtk::make_notification_service();
  parts.make_shortcut_driver = &shell::x11::make_shortcut_driver;
  parts.make_tray_driver = &shell::gtk::make_tray_driver;
  shell::App app = app::build_shell(std::move(parts));

  exit_on_terminate_signals(app.handle());
  app.run(&app::handle_run_event);
}
