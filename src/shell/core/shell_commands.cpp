/*
 * Answers the calls that pages make to the shell's built-in app, event, webview and window
 * commands. run_shell_command looks up the family and command names in one constant table and runs
 * the matching handler, which reads its arguments from the Invoke, acts through AppInner or a
 * Window, and resolves or rejects the call itself. Helpers that read an argument or find a window
 * reject on failure and return an empty value, so a handler that gets one must return without
 * answering again. Most window rows are instances of a few templates that take a Window or
 * WindowSpec member as a parameter. The same table supplies the list returned by offered_commands.
 */
#include "shell/core/shell_commands.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "shell/core/app_internal.hpp"
#include "shell/ipc/args.hpp"

namespace dornix::shell {

namespace {

using json = nlohmann::json;
using Run = void (*)(AppInner&, const Invoke&);

// One table row: the description given out by offered_commands, paired with the handler that
// serves it. A plain function pointer is enough because handlers keep no state and get everything
// from their two arguments.
struct CommandEntry {
  OfferedCommand offered;
  Run run;
};

// The key names in these converters are what the page receives, so renaming one changes the result
// of every command that uses it.
json position_json(const PhysicalPosition& p) { return json{{"x", p.x}, {"y", p.y}}; }
json size_json(const PhysicalSize& s) { return json{{"width", s.width}, {"height", s.height}}; }
// A monitor without a name keeps its "name" key with a null value. Both branches are wrapped in
// json because the conditional operator needs one common type.
json monitor_json(const Monitor& m) {
  return json{
      {"name", m.name ? json(*m.name) : json(nullptr)},
      {"position", position_json(m.position)},
      {"size", size_json(m.size)},
      {"workArea", json{{"position", position_json(m.work_area.position)}, {"size", size_json(m.work_area.size)}}},
      {"scaleFactor", m.scale_factor}};
}
// An empty optional is a valid answer, not a failure: the call resolves with null. Failures travel
// separately, in the Expected that answer unpacks.
json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json(nullptr); }
json monitors_json(const std::vector<Monitor>& list) {
  // Starts as an explicit array because a default-constructed json is null, and an empty list must
  // reach the page as [].
  json out = json::array();
  for (const auto& m : list) out.push_back(monitor_json(m));
  return out;
}
json optional_position_json(const std::optional<PhysicalPosition>& p) { return p ? position_json(*p) : json(nullptr); }
// These one-line wrappers give simple types the json (*)(const T&) shape that window_query and
// answer require, which is why even a bool is taken by reference.
json bool_json(const bool& b) { return json(b); }
json string_json(const std::string& s) { return json(s); }
json double_json(const double& d) { return json(d); }

// The window a window command acts on: the one named by "label", else the caller. On failure
// the call has been answered.
std::optional<Window> target_window(AppInner& app, const Invoke& call) {
  // Two levels of optional: the outer one is empty when the argument was bad and the call has been
  // rejected, the inner one when no label was given. Only the second case falls back to the
  // calling window.
  auto label = arg_or_reject<std::optional<std::string>>(call, "label");
  if (!label) return std::nullopt;
  if (!*label) return call.window();
  auto w = app.handle().find_window(**label);
  if (!w) call.reject("window `" + **label + "` not found");
  return w;
}

// Last step of a query: an error becomes the rejection, a value goes through convert and resolves
// the call. Either way the call is answered on return.
template <class T>
bool answer(const Invoke& call, const base::Expected<T>& value, json (*convert)(const T&)) {
  if (!value) return call.reject(value.error());
  return call.resolve(convert(*value));
}

// Reads a required integer and checks it against the range of T before narrowing, so an
// out-of-range number is refused and never wraps. `expected` is only the type name shown in the
// error text. T is a 32-bit type in both uses, so the 64-bit comparisons below hold every limit
// exactly.
template <class T>
base::Expected<T> read_int_in_range(const Invoke& call, std::string_view key, std::string_view expected) {
  return read_command_arg_with<T>(call.command(), call.payload(), key, [&](const json& v) -> base::Expected<T> {
    if (v.is_number_integer()) {
      // JSON integers may be stored signed or unsigned. Only a signed one can be negative, so the
      // sign is settled first and each side is then compared in a type that can hold it. With T =
      // uint32, -1 is negative and fails -1 >= 0; with T = int32, 4294967295 is not negative and
      // fails against 2147483647.
      const bool neg = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
      if (neg ? v.get<std::int64_t>() >= std::numeric_limits<T>::min()
              : v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(neg ? v.get<std::int64_t>() : static_cast<std::int64_t>(v.get<std::uint64_t>()));
      // An integer outside the range is reported as an invalid value, while anything that is not
      // stored as an integer, such as 1.5 or a string, falls through to the type error below.
      return base::Error{"invalid value: " + describe_json_value(v) + ", expected " + std::string(expected)};
    }
    return base::Error{invalid_type_reason(v, expected)};
  });
}

// ---- window ------------------------------------------------------------------------------

template <class T, base::Expected<T> (Window::*Query)() const, json (*Convert)(const T&)>
void window_query(AppInner& app, const Invoke& call) {
  // The member pointer is called on the window that target_window found. A label that matches no
  // window therefore rejects even a query such as primary_monitor.
  if (auto w = target_window(app, call)) answer<T>(call, ((*w).*Query)(), Convert);
}

// The target window's description; nothing once the call has been answered.
std::optional<WindowSpec> target_spec(AppInner& app, const Invoke& call) {
  auto w = target_window(app, call);
  if (!w) return std::nullopt;
  // The window was found a moment ago but may have closed since, so an empty spec is answered here
  // as a rejection and callers need only return.
  auto spec = w->spec();
  if (!spec) call.reject("the window is gone");
  return spec;
}

// Reads a flag from the window's spec, without asking the live window as window_query does.
template <bool WindowSpec::*Flag>
void window_spec_flag(AppInner& app, const Invoke& call) {
  if (auto spec = target_spec(app, call)) call.resolve((*spec).*Flag);
}

// For actions whose only outcome is a bool: true resolves with null, false is reported to the page
// as the window being gone.
template <bool (Window::*Command)() const>
void window_command(AppInner& app, const Invoke& call) {
  auto w = target_window(app, call);
  if (!w) return;
  if (((*w).*Command)())
    call.resolve(nullptr);
  else
    call.reject("the window is gone");
}

void window_is_enabled(AppInner& app, const Invoke& call) {
  // The lookup still matters although its window is not used, because an unknown label has to be
  // rejected.
  if (target_window(app, call)) call.resolve(true);  // no command here disables a window
}

void window_theme(AppInner& app, const Invoke& call) {
  auto spec = target_spec(app, call);
  if (!spec) return;
  // Any theme other than Dark is reported as "light", so the page gets one of two strings.
  call.resolve(spec->theme == Theme::Dark ? "dark" : "light");
}

void window_get_all(AppInner& app, const Invoke& call) {
  json labels = json::array();
  for (const auto& w : app.handle().windows()) labels.push_back(w.label());
  call.resolve(std::move(labels));
}

void window_monitor_from_point(AppInner&, const Invoke& call) {
  // Coordinates are read as doubles, so fractional points are accepted, unlike in the set
  // commands. Each read may reject the call, hence the return after each one.
  auto x = arg_or_reject<double>(call, "x");
  if (!x) return;
  auto y = arg_or_reject<double>(call, "y");
  if (!y) return;
  // There is no label argument here; the calling window is only the means of listing the monitors.
  auto monitors = call.window().available_monitors();
  if (!monitors) {
    call.reject(monitors.error());
    return;
  }
  for (const auto& m : *monitors) {
    const double left = m.position.x, top = m.position.y;
    // Left and top edges are inside, right and bottom edges outside, so a point on a shared border
    // belongs to one monitor. With monitors 1920 wide at x = 0 and x = 1920, the point x = 1920
    // fails 1920 < 1920 on the first and matches the second. The doubles also keep the sums from
    // overflowing an integer.
    if (*x >= left && *x < left + m.size.width && *y >= top && *y < top + m.size.height) {
      call.resolve(monitor_json(m));
      return;
    }
  }
  // A point on no monitor, for example in a gap between two, is answered with null and is not an
  // error.
  call.resolve(nullptr);
}

void window_internal_toggle_maximize(AppInner& app, const Invoke& call) {
  auto w = target_window(app, call);
  if (!w) return;
  auto spec = w->spec();
  auto resizable = w->is_resizable();
  // Toggles only if the window was created maximizable and is resizable now. If either is false or
  // cannot be read, nothing happens and the call still resolves with null.
  if (spec && spec->maximizable && resizable && *resizable) w->toggle_maximize();
  call.resolve(nullptr);
}

// Reads two integer arguments, then carries `apply` out on the target window.
template <class T, class Apply>
void window_pair_command(AppInner& app, const Invoke& call, std::string_view first, std::string_view second,
                         std::string_view expected, Apply apply) {
  // Both numbers are validated before the window is looked up, so a bad argument is reported first
  // and the window is never changed with only one good value.
  auto a = or_reject(call, read_int_in_range<T>(call, first, expected));
  if (!a) return;
  auto b = or_reject(call, read_int_in_range<T>(call, second, expected));
  if (!b) return;
  auto w = target_window(app, call);
  if (!w) return;
  if (apply(*w, *a, *b))
    call.resolve(nullptr);
  else
    call.reject("the window is gone");
}

void window_set_position(AppInner& app, const Invoke& call) {
  // Positions are signed because a monitor left of or above the origin has negative coordinates.
  window_pair_command<std::int32_t>(app, call, "x", "y", "i32", [](const Window& w, std::int32_t x, std::int32_t y) {
    return w.set_position({x, y});
  });
}

void window_set_size(AppInner& app, const Invoke& call) {
  // Sizes are unsigned, so a negative width or height is rejected while reading and never reaches
  // the window.
  window_pair_command<std::uint32_t>(app, call, "width", "height", "u32",
                                     [](const Window& w, std::uint32_t width, std::uint32_t height) {
                                       return w.set_size({width, height});
                                     });
}

// ---- event -------------------------------------------------------------------------------

std::uint64_t caller_id(const Invoke& call) { return call.window().id(); }

// Registers the listener under the calling window's id, the same id event_unlisten passes when
// removing it. An absent target stays empty, which makes the listener unbound. All arguments are
// read before add_listener runs, so a rejected call registers nothing.
void event_listen(AppInner& app, const Invoke& call) {
  auto event = arg_or_reject<std::string>(call, "event");
  if (!event) return;
  auto handler = arg_or_reject<std::int64_t>(call, "handler");
  if (!handler) return;
  auto target = arg_or_reject<std::optional<std::string>>(call, "target");
  if (!target) return;
  auto page = arg_or_reject<std::optional<std::string>>(call, "page");
  if (!page) return;
  auto id = app.add_listener(caller_id(call), std::move(*event), std::move(*target), *handler, page->value_or(""));
  if (!id) return (void)call.reject(id.error());
  call.resolve(*id);
}

void event_unlisten(AppInner& app, const Invoke& call) {
  auto event = arg_or_reject<std::string>(call, "event");
  if (!event) return;
  auto id = arg_or_reject<std::uint64_t>(call, "eventId");
  if (!id) return;
  // Removal goes by the calling window and the listener id; the event name has only to be present
  // and valid. The call resolves with null whatever the removal found.
  app.remove_listener(caller_id(call), *id);
  call.resolve(nullptr);
}

// Shared by both emit commands; an empty target means every listener of the event name. A missing
// payload is sent as JSON null, and an error from emit becomes the rejection.
void emit_from_page(AppInner& app, const Invoke& call, std::optional<std::string> target) {
  auto event = arg_or_reject<std::string>(call, "event");
  if (!event) return;
  auto payload = arg_or_reject<std::optional<json>>(call, "payload");
  if (!payload) return;
  auto sent = app.emit(std::move(target), *event, payload->value_or(json(nullptr)));
  if (!sent) return (void)call.reject(sent.error());
  call.resolve(nullptr);
}

void event_emit(AppInner& app, const Invoke& call) { emit_from_page(app, call, std::nullopt); }

void event_emit_to(AppInner& app, const Invoke& call) {
  // The target is required here and is read before the event, so it is the first argument to be
  // reported when both are bad.
  auto target = arg_or_reject<std::string>(call, "target");
  if (!target) return;
  emit_from_page(app, call, std::move(*target));
}

// ---- app ---------------------------------------------------------------------------------

void app_version(AppInner& app, const Invoke& call) { call.resolve(app.context.package_identity.version.to_string()); }
void app_name(AppInner& app, const Invoke& call) {
  const auto& s = app.context.settings;
  // The display name from the settings wins; the package name is used only when none is set.
  call.resolve(s.display_name.value_or(app.context.package_identity.name));
}
void app_shell_version(AppInner&, const Invoke& call) { call.resolve(std::string(kShellVersion)); }
void app_identifier(AppInner& app, const Invoke& call) { call.resolve(app.context.settings.identifier); }
void app_bundle_type(AppInner&, const Invoke& call) { call.resolve(nullptr); }  // not run from a package
void app_supports_multiple_windows(AppInner&, const Invoke& call) { call.resolve(true); }
void app_register_listener(AppInner&, const Invoke& call) {
  // Application-level events (a mobile back button and the like) never occur on this desktop.
  auto event = arg_or_reject<std::string>(call, "event");
  if (!event) return;
  call.resolve(nullptr);
}
void app_remove_listener(AppInner&, const Invoke& call) { call.resolve(nullptr); }

// ---- webview -----------------------------------------------------------------------------

void webview_get_all(AppInner& app, const Invoke& call) {
  json out = json::array();
  // Each window is listed as having one web view that shares its label, so both keys carry the
  // same string.
  for (const auto& w : app.handle().windows()) out.push_back(json{{"label", w.label()}, {"windowLabel", w.label()}});
  call.resolve(std::move(out));
}

// The web view fills its window's content area.
void webview_position(AppInner& app, const Invoke& call) {
  if (auto w = target_window(app, call)) answer<PhysicalPosition>(call, w->inner_position(), position_json);
}
void webview_size(AppInner& app, const Invoke& call) {
  if (auto w = target_window(app, call)) answer<PhysicalSize>(call, w->inner_size(), size_json);
}

// ---- the table ---------------------------------------------------------------------------

#define WQ(T, NAME, CONV) &window_query<T, &Window::NAME, CONV>

// Each row holds family, command, the text describing arguments and result, and the handler. A new
// command needs only a handler and a row; a new family must also be added to is_shell_family. Rows
// are kept sorted for reading, but lookup does not rely on it. It takes the first match, so a
// family and command pair must appear once.
const CommandEntry kCommands[] = {
    {{"app", "bundle_type", "null: the shell does not run from an installed package"}, app_bundle_type},
    {{"app", "identifier", "the application identifier"}, app_identifier},
    {{"app", "name", "the product name"}, app_name},
    {{"app", "register_listener", "{event, handler}: null; no application-level event occurs on the desktop"},
     app_register_listener},
    {{"app", "remove_listener", "null"}, app_remove_listener},
    {{"app", "shell_version", "the version of this shell"}, app_shell_version},
    {{"app", "supports_multiple_windows", "true"}, app_supports_multiple_windows},
    {{"app", "version", "the package version"}, app_version},
    {{"event", "emit", "{event, payload?}: null; to every listener of the name"}, event_emit},
    {{"event", "emit_to", "{target, event, payload?}: null; to unbound listeners and those bound to target"},
     event_emit_to},
    {{"event", "listen", "{event, handler, target?, page?}: the listener id"}, event_listen},
    {{"event", "unlisten", "{event, eventId}: null"}, event_unlisten},
    {{"webview", "get_all_webviews", "[{label, windowLabel}]"}, webview_get_all},
    {{"webview", "webview_position", "{label?}: the content area's position"}, webview_position},
    {{"webview", "webview_size", "{label?}: the content area's size"}, webview_size},
    {{"window", "available_monitors", "[monitor]"}, WQ(std::vector<Monitor>, available_monitors, monitors_json)},
    {{"window", "current_monitor", "{label?}: monitor or null"},
     WQ(std::optional<Monitor>, current_monitor, optional_monitor_json)},
    {{"window", "cursor_position", "{x, y} or null"},
     WQ(std::optional<PhysicalPosition>, cursor_position, optional_position_json)},
    {{"window", "get_all_windows", "[label]"}, window_get_all},
    {{"window", "hide", "{label?}: null"}, &window_command<&Window::hide>},
    {{"window", "inner_position", "{label?}: {x, y}"}, WQ(PhysicalPosition, inner_position, position_json)},
    {{"window", "inner_size", "{label?}: {width, height}"}, WQ(PhysicalSize, inner_size, size_json)},
    {{"window", "internal_toggle_maximize", "{label?}: null; toggles maximised when the window may be resized"},
     window_internal_toggle_maximize},
    {{"window", "is_always_on_top", "{label?}: boolean"}, WQ(bool, is_always_on_top, bool_json)},
    {{"window", "is_closable", "{label?}: boolean, as created"}, &window_spec_flag<&WindowSpec::closable>},
    {{"window", "is_decorated", "{label?}: boolean"}, WQ(bool, is_decorated, bool_json)},
    {{"window", "is_enabled", "{label?}: true"}, window_is_enabled},
    {{"window", "is_focused", "{label?}: boolean"}, WQ(bool, is_focused, bool_json)},
    {{"window", "is_fullscreen", "{label?}: boolean"}, WQ(bool, is_fullscreen, bool_json)},
    {{"window", "is_maximizable", "{label?}: boolean, as created"}, &window_spec_flag<&WindowSpec::maximizable>},
    {{"window", "is_maximized", "{label?}: boolean"}, WQ(bool, is_maximized, bool_json)},
    {{"window", "is_minimizable", "{label?}: boolean, as created"}, &window_spec_flag<&WindowSpec::minimizable>},
    {{"window", "is_minimized", "{label?}: boolean"}, WQ(bool, is_minimized, bool_json)},
    {{"window", "is_resizable", "{label?}: boolean"}, WQ(bool, is_resizable, bool_json)},
    {{"window", "is_visible", "{label?}: boolean"}, WQ(bool, is_visible, bool_json)},
    {{"window", "monitor_from_point", "{x, y}: the monitor holding that physical point, or null"},
     window_monitor_from_point},
    {{"window", "outer_position", "{label?}: {x, y}"}, WQ(PhysicalPosition, outer_position, position_json)},
    {{"window", "outer_size", "{label?}: {width, height}"}, WQ(PhysicalSize, outer_size, size_json)},
    {{"window", "primary_monitor", "monitor or null"},
     WQ(std::optional<Monitor>, primary_monitor, optional_monitor_json)},
    {{"window", "scale_factor", "{label?}: number"}, WQ(double, scale_factor, double_json)},
    {{"window", "set_position", "{x, y, label?}: null; outer position"}, window_set_position},
    {{"window", "set_size", "{width, height, label?}: null; inner size"}, window_set_size},
    {{"window", "show", "{label?}: null"}, &window_command<&Window::show>},
    {{"window", "start_dragging", "{label?}: null; the window follows the pointer"},
     &window_command<&Window::start_dragging>},
    {{"window", "theme", "{label?}: \"light\" or \"dark\", as created (light when not given)"}, window_theme},
    {{"window", "title", "{label?}: text"}, WQ(std::string, title, string_json)},
};

#undef WQ

}  // namespace

std::span<const OfferedCommand> offered_commands() {
  // The descriptions are copied out because a span needs them next to each other, while in the
  // table they alternate with handlers. The list is static, built on the first call, so the
  // returned span stays valid after the function returns.
  static const std::vector<OfferedCommand> list = [] {
    std::vector<OfferedCommand> out;
    for (const auto& c : kCommands) out.push_back(c.offered);
    return out;
  }();
  return list;
}

// Tells whether a family name belongs to the shell, not whether a command exists in it.
// "__internal" is claimed here but has no row in the table, so run_shell_command returns false for
// it.
bool is_shell_family(std::string_view family) {
  return family == "app" || family == "event" || family == "webview" || family == "window" || family == "__internal";
}

// True means a handler was found and run, even if it rejected the call. False means no row matched
// and the call is still unanswered, so the caller has to answer it. Names must match exactly,
// including case.
bool run_shell_command(AppInner& app, std::string_view family, std::string_view command, const Invoke& call) {
  for (const auto& c : kCommands) {
    if (c.offered.family == family && c.offered.command == command) {
      c.run(app, call);
      return true;
    }
  }
  return false;
}

}  // namespace dornix::shell
