#pragma once
// The tray on Linux desktops: a StatusNotifierItem on the session bus with its menu exported
// over the dbusmenu interface, shown by whichever tray host runs a StatusNotifierWatcher.
#include <memory>

#include "shell/services/tray.hpp"

namespace dornix::shell::gtk {

std::unique_ptr<TrayBackend> make_tray_backend();

}  // namespace dornix::shell::gtk
