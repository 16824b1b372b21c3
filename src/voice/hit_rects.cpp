// The mascot's hit rectangles and the cursor polling that switches its click-through.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "voice/commands.hpp"

namespace dornix::voice {

namespace {

constexpr const char* kHitRectsInvalid = "voice_hit_rects_invalid";

// Whole numbers are accepted too and converted; a number written as a string is not.
base::Expected<double> decode_number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  return base::Error{shell::invalid_type_reason(v, "f64")};
}

// Accepts a rectangle either as [x, y, width, height] or as an object with those four names. Range
// checks are left to hit_rects_valid.
base::Expected<HitRect> decode_hit_rect(const nlohmann::json& v) {
  if (v.is_array()) {
    double field[4] = {0, 0, 0, 0};
    const std::size_t n = v.size();
    // Values are decoded before the length is judged, so [1, "a"] reports the wrong type and [1,
    // 2] reports length 2. Entries past the fourth are never decoded, only counted.
    for (std::size_t i = 0; i < n && i < 4; ++i) {
      auto d = decode_number(v[i]);
      if (!d) return d.failure();
      field[i] = *d;
    }
    if (n < 4) return base::Error{"invalid length " + std::to_string(n) + ", expected struct HitRect with 4 elements"};
    if (n > 4) return base::Error{"invalid length " + std::to_string(n) + ", expected fewer elements in array"};
    return HitRect{field[0], field[1], field[2], field[3]};
  }
  if (v.is_object()) {
    std::optional<double> x, y, width, height;
    // The object's entries come in ascending byte order of their keys.
    for (const auto& [key, value] : v.items()) {
      std::optional<double>* slot = key == "x"        ? &x
                                    : key == "y"      ? &y
                                    : key == "width"  ? &width
                                    : key == "height" ? &height
                                                      : nullptr;
      // Unknown keys are skipped whatever their value. A wrong type in a known key is reported
      // before any missing field, and "height" comes before "x" when both are wrong.
      if (slot == nullptr) continue;
      auto d = decode_number(value);
      if (!d) return d.failure();
      *slot = *d;
    }
    if (!x) return base::Error{"missing field `x`"};
    if (!y) return base::Error{"missing field `y`"};
    if (!width) return base::Error{"missing field `width`"};
    if (!height) return base::Error{"missing field `height`"};
    return HitRect{*x, *y, *width, *height};
  }
  return base::Error{shell::invalid_type_reason(v, hit_rect_expecting())};
}

// Only the exact value "1" turns the feature on; unset, empty or "true" leaves it off.
bool click_through_enabled() {
  const char* value = std::getenv("DORNIX_VOICE_CLICK_THROUGH");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

std::string hit_rect_expecting() { return "struct HitRect"; }

// Keeps three outcomes apart: an error for malformed input, an empty optional for null, and a
// list, possibly empty, for an array. The first bad element fails the whole list.
base::Expected<std::optional<std::vector<HitRect>>> decode_hit_rects(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::vector<HitRect>>{};
  if (!value.is_array()) return base::Error{shell::invalid_type_reason(value, "a sequence")};
  std::vector<HitRect> out;
  for (const auto& element : value) {
    auto rect = decode_hit_rect(element);
    if (!rect) return rect.failure();
    out.push_back(*rect);
  }
  return std::optional<std::vector<HitRect>>(std::move(out));
}

bool hit_rects_valid(const std::vector<HitRect>& rects) {
  if (rects.size() > kMaxHitRects) return false;
  for (const auto& r : rects) {
    // Infinite sizes would pass the positive test below, so finiteness is checked separately. An
    // empty list is valid and means there is nothing to hit.
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height)) return false;
    if (!(r.width > 0) || !(r.height > 0)) return false;
  }
  return true;
}

// All four edges count as inside: with x 10 and width 20, both 10 and 30 hit. An empty list
// contains no point.
bool point_in_rects(const std::vector<HitRect>& rects, double px, double py) {
  for (const auto& r : rects)
    if (r.x <= px && px <= r.x + r.width && r.y <= py && py <= r.y + r.height) return true;
  return false;
}

std::string scale_text(double scale) {
  if (std::isnan(scale)) return "NaN";
  if (std::isinf(scale)) return scale > 0 ? "inf" : "-inf";
  // Positional text of a double can run past 300 characters, for very large and very small values
  // alike, and the buffer leaves room for that.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Cursor 10.4,20.6 with origin 5,7 and scale 1.5 gives "cursor=(10,21) origin=(5,7) scale=1.5"
// after the prefix.
std::string mascot_switch_line(double cx, double cy, std::int32_t ox, std::int32_t oy, double scale, bool inside) {
  // "%.0f" rounds a value exactly halfway to the even neighbour.
  char cursor[160];
  std::snprintf(cursor, sizeof cursor, "%.0f,%.0f", cx, cy);
  std::string line = "[voice] mascot hit: cursor=(";
  line += cursor;
  line += ") origin=(" + std::to_string(ox) + "," + std::to_string(oy) + ") scale=" + scale_text(scale);
  line += inside ? " inside=true\n" : " inside=false\n";
  return line;
}

void voice_set_mascot_hit_rects(const shell::Invoke& call) {
  auto found = shell::or_reject(call, shell::find_command_arg(call.command(), call.payload(), "rects", false));
  if (!found) return;
  std::vector<HitRect> rects;
  // A null pointer means the argument was absent; `rects` then stays empty, just as for an
  // explicit null.
  if (*found != nullptr) {
    auto decoded = decode_hit_rects(**found);
    if (!decoded) {
      call.reject(shell::invalid_args_message("rects", call.command(), decoded.error()));
      return;
    }
    if (*decoded) rects = std::move(**decoded);
  }
  const shell::AppHandle app = call.app();
  auto& state = app.state<VoiceState>();
  // Tested after decoding, so a malformed argument is rejected even where the feature is off,
  // while the range rules apply only where it is on.
  if (state.wayland || !click_through_enabled()) {
    call.resolve(nullptr);
    return;
  }
  if (!hit_rects_valid(rects)) {
    call.reject(kHitRectsInvalid);
    return;
  }
  {
    auto guard = state.mascot_hit.lock();
    if (!guard) {
      call.reject(kHitRectsInvalid);
      return;
    }
    MascotHitState& s = **guard;
    s.rects = std::move(rects);
    if (!s.rects.empty()) {
      // `polling` changes only under this lock, so a running loop picks up the new rectangles and
      // no second thread is started.
      if (!s.polling) {
        s.polling = true;
        spawn_cursor_poll_thread(app);
      }
    } else if (s.click_through) {
      // With no rectangles left the mascot must take clicks again at once, since the loop will end
      // at its next look without switching anything.
      if (auto mascot = app.find_window("mascot")) (void)mascot->set_ignore_cursor_events(false);
      s.click_through = false;
    }
  }
  call.resolve(nullptr);
}

void spawn_cursor_poll_thread(shell::AppHandle app) {
  base::spawn_detached([app = std::move(app)]() mutable { mascot_cursor_poll_loop(std::move(app)); });
}

// Compares the cursor with the rectangles at each interval and switches the window only when the
// answer changes. It ends once the mascot or the rectangles are gone.
void mascot_cursor_poll_loop(shell::AppHandle app) {
  for (;;) {
    // Sleeping first means that each `continue` below also waits a full interval before the next
    // try.
    std::this_thread::sleep_for(kCursorPollInterval);
    auto& state = app.state<VoiceState>();
    // Held until the end of the round, including the wait for the main thread. Code on the main
    // thread must therefore not wait for this lock, or both would wait forever.
    auto guard = state.mascot_hit.lock();
    if (!guard) return;
    MascotHitState& s = **guard;
    auto mascot = app.find_window("mascot");
    if (!mascot || s.rects.empty()) {
      // Cleared in the same hold that decides to stop, so a later call with rectangles sees that
      // it must start a new thread.
      s.polling = false;
      return;
    }
    // The three questions go to the main thread in one trip and are answered there in place,
    // in this order, before any answer is looked at.
    auto answers = app.run_on_main_and_wait([window = *mascot] {
      return std::make_tuple(window.cursor_position(), window.inner_position(), window.scale_factor());
    });
    if (!answers) continue;
    auto& [cursor, origin, scale] = *answers;
    if (!cursor || !*cursor || !origin || !scale) continue;
    const double cx = (*cursor)->x, cy = (*cursor)->y;
    const double k = *scale;
    // A zero, negative or non-finite scale would spoil the division, so 1 is used instead.
    const double divisor = std::isfinite(k) && k > 0 ? k : 1.0;
    // Brings the cursor into the window's own unscaled units, which the rectangles use: cursor
    // 150, origin 100 and scale 2 give 25.
    const double px = (cx - static_cast<double>(origin->x)) / divisor;
    const double py = (cy - static_cast<double>(origin->y)) / divisor;
    const bool inside = point_in_rects(s.rects, px, py);
    // Click-through should be the opposite of `inside`; when it already is, there is nothing to
    // switch, log or send.
    if (s.click_through == !inside) continue;
    base::log_line(mascot_switch_line(cx, cy, origin->x, origin->y, k, inside));
    // The state is recorded only after the switch succeeds, so a failed one is tried again in the
    // next round.
    if (!mascot->set_ignore_cursor_events(!inside)) continue;
    s.click_through = !inside;
    nlohmann::json payload = nlohmann::json::object();
    payload["inside"] = inside;
    (void)app.emit_to("mascot", kMascotHoverEvent, payload);
  }
}

}  // namespace dornix::voice
