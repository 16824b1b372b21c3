/*
 * Plain data describing a window before it exists, with no checks of its own. A
 * default-constructed WindowSpec is a complete definition, so a reader of definitions need
 * overwrite just the keys it was given. Optional members keep "not given" apart from a given zero,
 * false or empty string, and leave that case to whoever builds the window. NativeWindowConfig
 * carries the spec on to the window system.
 */
#pragma once
// The definition of a window: every key a window definition can give, with the value it
// takes when the key is not given. Sizes and positions are logical pixels.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace dornix::shell {

struct WindowUrl {
  enum class Kind { App, External };  // App: a path inside the asset table
  Kind kind = Kind::App;
  std::string value = "index.html";
  static WindowUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// All zero by default, alpha included, so an Rgba left unset is fully transparent black rather
// than opaque.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Fractions are allowed because these are logical pixels: at a scale factor of 1.5, a width of 800
// covers 1200 physical pixels. PhysicalSize holds whole numbers and must not be mixed with this.
struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };

// `preventOverflow`: a switch, or a margin kept free.
using PreventOverflow = std::variant<bool, LogicalSize>;

struct WindowEffects {
  std::string effects;  // the definition, kept as written
};

struct WindowSpec {
  // Window commands find their target by label, so a second definition needs a label of its own
  // instead of this default.
  std::string label = "main";
  bool create = true;
  WindowUrl url = WindowUrl::app("index.html");
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  // Each coordinate is optional by itself, and 0 is a real position, so test for presence and not
  // for zero.
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  // Three cases: absent, a bool, or a margin. A present value may still hold false, so having a
  // value does not mean the switch is on.
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  // The constant is declared further down; default member initialisers are compiled as if the
  // class were complete, so the order does not matter.
  std::string title = kDefaultTitle;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  // Absent differs from false here: no choice was made, as against an explicit refusal.
  std::optional<bool> devtools;
  std::optional<Rgba> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  static constexpr const char* kDefaultTitle = "Dornix window";
};

}  // namespace dornix::shell
