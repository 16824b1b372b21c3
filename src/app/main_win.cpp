// The Windows entry point: the shell assembled on the Win32 window backend and its desktop
// services, with the thread execution state for keep-awake. The backend's tree lives in a job
// object, so nothing needs to become a subreaper; the system asks a GUI program to end by
// closing its windows, which takes the normal exit with its clean-up.
#include <memory>

#include "app/assembly.hpp"
#include "app/setup.hpp"
#include "shell/win/services.hpp"
#include "shell/win/win_backend.hpp"

using namespace dornix;

int main() {
  app::PlatformParts parts;
  parts.backend = shell::win::make_win_backend();
  parts.url_opener = shell::win::make_url_opener();
  parts.dialogs = shell::win::make_dialog_service();
  parts.make_shortcut_backend = &shell::win::make_shortcut_backend;
  parts.make_tray_backend = &shell::win::make_tray_backend;
  shell::App app = app::build_shell(std::move(parts));
  app.run(&app::handle_run_event);
}
