// Click-through: an empty input shape lets every pointer event fall to the window below;
// no shape makes the whole window take them again. On X11, GDK sets it as the window's
// ShapeInput region. It goes through GDK rather than straight to Xlib because GDK keeps
// the shape it was given and puts it back on the X window when it maps or reconfigures it;
// a shape set behind its back is wiped then.
#include "shell/x11/input_shape.hpp"

namespace dornix::shell::x11 {

void set_input_passthrough(GdkWindow* window, bool passthrough) {
  if (window == nullptr) return;
  if (passthrough) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(window, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
  }
  gdk_display_flush(gdk_window_get_display(window));
}

}  // namespace dornix::shell::x11
