// voice_show_assistant: beside the visible mascot, or in the primary work area's top-right
// corner, in physical pixels.
#include <cmath>
#include <limits>

#include "voice/commands.hpp"

namespace dornix::voice {

namespace {

// Sums of real desktop geometry stay far inside 32 bits; wider arithmetic keeps a wrapped
// bound from ever putting the clamp's lower bound above its upper one.
std::int32_t clamp32(std::int64_t v) {
  // Bounds are tested while the value is still 64 bits wide, so the final cast can't change it.
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Clamped into [start, start + length - size] when the box is smaller than the span, else
// the span's start.
std::int32_t fit(std::int64_t v, std::int64_t start, std::int64_t length, std::int64_t size) {
  if (size >= length) return clamp32(start);
  // Here size is less than length, so hi lies above start and the two tests below cannot both
  // hold. With start 0, length 1080 and size 300, hi is 780: 900 comes back as 780 and -20 as 0.
  const std::int64_t hi = start + length - size;
  if (v < start) return clamp32(start);
  if (v > hi) return clamp32(hi);
  return clamp32(v);
}

Rect work_rect(const shell::Monitor& m) {
  return Rect{m.work_area.position.x, m.work_area.position.y, static_cast<std::int32_t>(m.work_area.size.width),
              static_cast<std::int32_t>(m.work_area.size.height)};
}

}  // namespace

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so NaN becomes 0
// and a value at or past a bound becomes that bound before the cast is reached. 2.5 gives 3 and
// -2.5 gives -3.
std::int32_t pixel_count(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Takes the side of the anchor with more room, the right one on a tie, and centres the box on the
// anchor's middle height. In a 1920x1040 work area at 0,0, an anchor at 1700,800 sized 200x200
// leaves 20 on the right and 1700 on the left. A 400x300 box with margin 12 then gets x 1288, and
// its y of 750 is pulled up to 740 by fit.
shell::PhysicalPosition place_beside_anchor(const Rect& a, std::int32_t w, std::int32_t h, const Rect& wa,
                                            std::int32_t margin) {
  const std::int64_t room_right = std::int64_t{wa.x} + wa.width - (std::int64_t{a.x} + a.width);
  const std::int64_t room_left = std::int64_t{a.x} - wa.x;
  const std::int64_t x0 =
      room_right >= room_left ? std::int64_t{a.x} + a.width + margin : std::int64_t{a.x} - w - margin;
  // Each half truncated toward zero, as integer division does.
  const std::int64_t y0 = std::int64_t{a.y} + a.height / 2 - h / 2;
  return {fit(x0, wa.x, wa.width, w), fit(y0, wa.y, wa.height, h)};
}

shell::PhysicalPosition place_in_corner(std::int32_t w, std::int32_t h, const Rect& wa, std::int32_t margin) {
  const std::int64_t x0 = std::int64_t{wa.x} + wa.width - w - margin;
  const std::int64_t y0 = std::int64_t{wa.y} + margin;
  return {fit(x0, wa.x, wa.width, w), fit(y0, wa.y, wa.height, h)};
}

void voice_show_assistant(const shell::Invoke& call) {
  const shell::AppHandle app = call.app();
  auto assistant = app.find_window("assistant");
  if (!assistant) {
    call.resolve(nullptr);
    return;
  }
  // An empty result means "leave the window where it is"; the window is shown and the call
  // resolved either way.
  auto place = [&]() -> std::optional<shell::PhysicalPosition> {
    if (app.state<VoiceState>().wayland) return std::nullopt;
    std::optional<shell::Window> anchor;
    std::optional<shell::Monitor> monitor;
    if (auto mascot = app.find_window("mascot")) {
      auto visible = mascot->is_visible();
      // A failed visibility query counts as hidden, which leads to the corner placement.
      if (visible && *visible) {
        anchor = *mascot;
        auto current = mascot->current_monitor();
        if (current && *current) monitor = **current;
      }
    }
    // A visible mascot whose monitor is unknown still stays the anchor; the primary monitor then
    // supplies just the work area and the scale.
    if (!monitor) {
      auto primary = assistant->primary_monitor();
      if (!primary || !*primary) return std::nullopt;
      monitor = **primary;
    }
    auto outer = assistant->outer_size();
    if (!outer) return std::nullopt;
    const double own_scale = assistant->scale_factor().value_or(1.0);
    // The outer size was measured at the window's present scale, so it is converted to the target
    // monitor's: 400 pixels at scale 1.0 become 600 at 1.5.
    const double ratio = monitor->scale_factor / own_scale;
    const std::int32_t w = pixel_count(outer->width * ratio);
    const std::int32_t h = pixel_count(outer->height * ratio);
    const Rect wa = work_rect(*monitor);
    if (anchor) {
      auto position = anchor->outer_position();
      if (!position) return std::nullopt;
      auto size = anchor->outer_size();
      if (!size) return std::nullopt;
      const Rect a{position->x, position->y, static_cast<std::int32_t>(size->width),
                   static_cast<std::int32_t>(size->height)};
      return place_beside_anchor(a, w, h, wa, pixel_count(monitor->scale_factor * 12.0));
    }
    return place_in_corner(w, h, wa, pixel_count(monitor->scale_factor * 16.0));
  };
  // Moved before it is shown, so that it does not appear at its old place first.
  if (auto at = place()) (void)assistant->set_position(*at);
  (void)assistant->show();
  call.resolve(nullptr);
}

}  // namespace dornix::voice
