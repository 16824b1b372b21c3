#pragma once
// The shell as every platform assembles it: the plugins, the command and window-event
// handlers and the setup step, around the window system and desktop services of the
// platform's own.
#include <functional>
#include <memory>

#include "shell/core/app.hpp"
#include "shell/core/window_system.hpp"
#include "shell/services/dialogs.hpp"
#include "shell/services/global_shortcuts.hpp"
#include "shell/services/notifications.hpp"
#include "shell/services/open_url.hpp"
#include "shell/services/tray.hpp"

namespace dornix::app {

struct PlatformParts {
  std::unique_ptr<shell::WindowSystem> window_system;  // none when the display could not be opened
  std::shared_ptr<shell::DialogService> dialogs;
  std::shared_ptr<shell::UrlOpenerService> url_opener;
  std::shared_ptr<shell::NotificationService> notifications;                     // for the pages only
  std::function<std::unique_ptr<shell::ShortcutDriver>()> make_shortcut_driver;  // once, while building
  std::function<std::unique_ptr<shell::TrayDriver>()> make_tray_driver;          // once, once built
  std::function<void(shell::AppContext&)> adjust_context;                        // optional
};

// Builds the application, its tray managed. Without a window system, or when the build fails,
// prints "error while building Dornix: " and the reason and ends the process with code 101.
shell::App build_shell(PlatformParts platform);

}  // namespace dornix::app
