// The Windows entry point: the shell assembled on the Win32 window system and its desktop
// services, with the thread execution state for keep-awake. The window system is made first: it
// declares the process per-monitor DPI aware before any window exists. The backend's tree
// lives in a job object, so nothing needs to become a subreaper. The system asks a GUI
// program to end by ending the session (it closes no window): that takes the normal exit, with
// its clean-up, before the process may be ended.
#include <atomic>
#include <memory>

#include "app/assembly.hpp"
#include "app/setup.hpp"
#include "shell/win/notifications.hpp"
#include "shell/win/services.hpp"
#include "shell/win/session_end.hpp"
#include "shell/win/win_window_system.hpp"

using namespace dornix;

int main() {
  app::PlatformParts parts;
  parts.window_system = shell::win::make_win_window_system();
  parts.url_opener = shell::win::make_url_opener();
  parts.dialogs = shell::win::make_dialog_service();
  parts.notifications = shell::win::make_notification_service();
  parts.make_shortcut_driver = &shell::win::make_shortcut_driver;
  parts.make_tray_driver = &shell::win::make_tray_driver;
  shell::App app = app::build_shell(std::move(parts));

  std::atomic<bool> exit_ran{false};
  auto session = shell::win::watch_session_end([handle = app.handle()] { return handle.exit_app(0); },
                                               [&exit_ran] { return exit_ran.load(); });
  app.run([&exit_ran](shell::AppHandle& handle, const shell::RunEvent& event) {
    app::handle_run_event(handle, event);
    if (event.kind() == shell::RunEvent::Kind::Exit) exit_ran = true;
  });
}
