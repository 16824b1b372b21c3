#pragma once
// The Win32 window system: real top-level windows, the thread's message loop, monitors, the
// cursor and the loop's task posting. Sizes and positions are physical pixels: the first
// window system made declares the process per-monitor DPI aware, so it is made before any
// window, and each window and monitor answers its own scale factor. The place of each window's
// web view stays empty: the system web-view runtime and its SDK cannot be had for this build,
// so a window shows no page, runs no script and raises no page-load event; its address is kept
// as navigated.
#include <memory>

#include "shell/core/window_system.hpp"

namespace dornix::shell::win {

std::unique_ptr<WindowSystem> make_win_window_system();

}  // namespace dornix::shell::win
