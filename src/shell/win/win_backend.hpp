#pragma once
// The Win32 window backend: real top-level windows, the thread's message loop, monitors, the
// cursor and the loop's task posting. The place of each window's web view stays empty: the
// system web-view runtime and its SDK cannot be had for this build, so a window shows no page,
// runs no script and raises no page-load event; its address is kept as navigated.
#include <memory>

#include "shell/core/backend.hpp"

namespace dornix::shell::win {

std::unique_ptr<Backend> make_win_backend();

}  // namespace dornix::shell::win
