#pragma once
// The tray on Linux desktops: a StatusNotifierItem on the session bus with its menu exported
// over the dbusmenu interface, shown by whichever tray host runs a StatusNotifierWatcher.
#include <memory>

#include "shell/services/tray.hpp"

namespace dornix::shell::gtk {

std::unique_ptr<TrayDriver> make_tray_driver();

}  // namespace dornix::shell::gtk
