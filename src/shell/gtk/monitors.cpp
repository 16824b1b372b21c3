// Monitors and the pointer, in physical pixels: GDK reports logical pixels, scaled by each
// monitor's (whole-number) factor.
#include <gdk/gdk.h>

#include "shell/gtk/services.hpp"

namespace dornix::shell::gtk {

namespace {

// Negative lengths become 0, since converting them to unsigned would give huge sizes. 1920 by 1080
// at scale 2 gives 3840 by 2160.
PhysicalSize scaled_size(int width, int height, int scale) {
  return {static_cast<std::uint32_t>(width < 0 ? 0 : width * scale),
          static_cast<std::uint32_t>(height < 0 ? 0 : height * scale)};
}

// Needs a non-null display. Without a root window the factor is 1, which leaves coordinates
// unchanged.
int root_scale(GdkDisplay* display) {
  GdkScreen* screen = gdk_display_get_default_screen(display);
  GdkWindow* root = screen == nullptr ? nullptr : gdk_screen_get_root_window(screen);
  return root == nullptr ? 1 : gdk_window_get_scale_factor(root);
}

}  // namespace

// Position, size and work area are all multiplied by this monitor's own factor, so an x of 1920 at
// scale 2 is reported as 3840. The name is set only when GDK knows a non-empty model.
Monitor describe_monitor(GdkMonitor* monitor) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  if (const char* model = gdk_monitor_get_model(monitor); model != nullptr && *model != '\0') out.name = model;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  out.position = {geometry.x * scale, geometry.y * scale};
  out.size = scaled_size(geometry.width, geometry.height, scale);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  out.work_area.position = {work.x * scale, work.y * scale};
  out.work_area.size = scaled_size(work.width, work.height, scale);
  out.scale_factor = scale;
  return out;
}

std::optional<Monitor> primary_monitor(GdkDisplay* display) {
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A desktop need not designate a primary monitor; the first one listed then stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return describe_monitor(monitor);
}

std::vector<Monitor> all_monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  if (display == nullptr) return out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe_monitor(monitor));
  }
  return out;
}

// Gives logical pixels, unlike pointer_position(). On false, x and y are left untouched.
bool pointer_root_position(GdkDisplay* display, int* x, int* y) {
  if (display == nullptr) return false;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
  if (pointer == nullptr) return false;
  gdk_device_get_position(pointer, nullptr, x, y);
  return true;
}

std::optional<PhysicalPosition> pointer_position(GdkDisplay* display) {
  int x = 0, y = 0;
  if (!pointer_root_position(display, &x, &y)) return std::nullopt;
  // The display is known to be non-null here, because the lookup above fails without one. The root
  // window's factor is applied: (100, 50) at scale 2 becomes (200, 100).
  const int scale = root_scale(display);
  return PhysicalPosition{x * scale, y * scale};
}

}  // namespace dornix::shell::gtk
