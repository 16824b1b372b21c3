#pragma once
// An in-process window system for tests: a real event loop (the thread that calls run() is
// the main thread; posted tasks run in order), windows as plain data, monitors, the cursor
// and the session type set by the test, and test pages that send bridge messages and record
// the event deliveries the core hands them. No display is needed.
//
// Geometry: a window's scale factor is the primary monitor's when it is made; its content
// area is its logical size times that factor; a decorated window has a title bar of 30
// logical pixels above the content area (outer size = inner size + title bar); without x/y it
// is centred in the primary monitor's work area. The current monitor is the one holding the
// centre of the window's outer rectangle.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/window_system.hpp"
#include "shell/ipc/bridge.hpp"

namespace dornix::shell {

// What a test sees of one window.
struct HeadlessWindowState {
  std::uint64_t serial = 0;  // creation order, from 1
  std::string label;
  WindowSpec spec;  // as created
  std::string start_url;
  std::string bridge_script;
  std::string bridge_key;
  std::string page_script;
  bool has_icon = false;
  std::string url;  // the page's current address
  std::string title;
  PhysicalPosition outer_position;
  PhysicalSize inner_size;
  std::uint32_t title_bar = 0;  // physical pixels above the content area
  double scale_factor = 1.0;
  bool visible = true, minimized = false, maximized = false, focused = false, fullscreen = false;
  bool decorated = true, resizable = true, always_on_top = false, ignore_cursor_events = false;
  bool destroyed = false;
  int drag_count = 0;
  std::vector<std::string> scripts;      // event deliveries, in order, as scripts (delivery_script)
  std::vector<std::string> navigations;  // navigate() calls, in order
};

class HeadlessPage;

class HeadlessWindowSystem final : public WindowSystem {
 public:
  HeadlessWindowSystem();
  ~HeadlessWindowSystem() override;

  // WindowSystem.
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  int run(std::function<void()> on_ready) override;
  void quit(int exit_code) override;  // any thread here
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  base::Expected<std::unique_ptr<NativeWindow>> create_window(NativeWindowConfig config,
                                                              NativeWindowEvents events) override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> available_monitors() const override;
  std::optional<PhysicalPosition> cursor_position() const override;
  bool is_wayland() const override;

  // ---- set by the test (any thread) ----
  // Default: one monitor "headless-0", 1920x1080 at (0,0), work area 1920x1040, scale 1.
  void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
  void set_cursor_position(std::optional<PhysicalPosition> position);
  void set_wayland(bool on);
  // While set, create_window refuses every window.
  void refuse_windows(bool on);

  // ---- observed by the test (any thread) ----
  // The live window with this label (a hidden one included), as a copy.
  std::optional<HeadlessWindowState> window(std::string_view label) const;
  // The latest window with this label, destroyed or not.
  std::optional<HeadlessWindowState> last_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;  // live windows, in label order
  bool running() const;
  bool ended() const;
  // Reply functions the core called more than once (should stay 0).
  std::size_t duplicate_replies() const;
  // The registered scheme handler's answer for a request path, as the web view would ask it.
  std::optional<SchemeResponse> fetch(std::string_view scheme, std::string_view path) const;

  // ---- acting as the window system or the user (any thread) ----
  // Changes a live window's data directly (a minimised window, a moved one, ...).
  bool modify_window(std::string_view label, const std::function<void(HeadlessWindowState&)>& change);
  // The user pressed the close button: posted; close requested, destroyed unless vetoed.
  bool user_close(std::string_view label);
  // The page of the window moved to `url` by itself: posted; page load started, then finished.
  bool load_page(std::string_view label, std::string url);
  // Waits until every task posted before this call has run; false when the loop has ended or
  // the time ran out.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The test page of the window with this label (whichever window bears it when used).
  HeadlessPage page(std::string label) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A test page: sends bridge messages as the page of one window would and observes what the
// shell runs in it. Usable from any thread; sending is posted to the main thread.
class HeadlessPage {
 public:
  const std::string& label() const { return label_; }
  // The per-process key the window was given.
  std::optional<std::string> key() const;
  // A raw message text. The future gets the reply text; it is broken (no reply) when the
  // window does not exist or the shell dropped the reply without answering.
  std::future<std::string> send(std::string message) const;
  // A call as the window system hands it to the core once it has checked the message's key.
  std::future<std::string> send_call(BridgeCall call) const;
  // A well-formed message with the right key.
  std::future<std::string> invoke(std::string command, nlohmann::json payload) const;
  std::future<std::string> invoke_bytes(std::string command, std::vector<std::uint8_t> bytes) const;
  // invoke() and wait: the parsed reply ({"ok":..., "value"/"error": ...}), none without one.
  std::optional<nlohmann::json> call(std::string command, nlohmann::json payload,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Registers a listener through "plugin:event|listen"; the listener id, none when refused.
  std::optional<std::uint64_t> listen(std::string event, std::int64_t handler,
                                      std::optional<std::string> target = std::nullopt,
                                      std::string page = "test-page") const;

  // The page calls alert() (kind Alert) or confirm(): the future gets the answer the page
  // would get (alert's included); it is broken when the window does not exist.
  std::future<bool> script_dialog(ScriptDialogKind kind, std::string message) const;

  std::vector<std::string> scripts() const;
  // The event deliveries among the scripts, decoded.
  std::vector<Delivery> deliveries() const;

 private:
  friend class HeadlessWindowSystem;
  std::future<std::string> hand_over(std::optional<std::string> message, BridgeCall call) const;
  HeadlessPage(std::shared_ptr<HeadlessWindowSystem::Impl> impl, std::string label)
      : impl_(std::move(impl)), label_(std::move(label)) {}
  std::shared_ptr<HeadlessWindowSystem::Impl> impl_;
  std::string label_;
};

// The value of `future` once ready within `timeout`; none on time-out or a broken promise.
template <class T>
std::optional<T> wait_for(std::future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace dornix::shell
