#pragma once
#include <gdk/gdk.h>

namespace dornix::shell::x11 {

// Pointer events pass through the window (empty input shape) or are taken again (the full
// window). The window must be realized.
void set_input_passthrough(GdkWindow* window, bool passthrough);

}  // namespace dornix::shell::x11
