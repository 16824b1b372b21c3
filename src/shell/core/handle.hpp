#pragma once
// The application handle, window handles, window builders and the events the shell raises.
//
// Threads. The thread that runs the event loop is the main thread. Window commands and
// queries, window creation and every callback of the shell (setup hook, command dispatch,
// window-event, page-load and run-event handlers) run there. A handle may be used from any
// thread: issued on the main thread, a command or query is carried out in place; issued on
// another thread, a command is posted to the loop without waiting (posted commands run in
// the order they were sent) and a query is posted and waited for. A waiting query fails when
// the loop no longer answers. An exception escaping code on the main thread is a fatal error:
// it is reported on standard error and the process ends with exit code 101.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/fatal.hpp"
#include "shell/core/state.hpp"
#include "shell/core/window_spec.hpp"
#include "shell/core/window_system.hpp"

namespace dornix::shell {

struct AppContext;
struct AppInner;  // the running application; private to the core
class Window;
class WeakAppHandle;

// ---------------------------------------------------------------------------------------
// Events

// Run events of the application, handed to the plugins and then to the run-event handler.
class RunEvent {
 public:
  enum class Kind { Ready, ExitRequested, Exit };

  static RunEvent ready() { return RunEvent(Kind::Ready, std::nullopt); }
  // `code` is the code exit_app was given; none when the last window was destroyed.
  static RunEvent exit_requested(std::optional<int> code) { return RunEvent(Kind::ExitRequested, code); }
  static RunEvent exit() { return RunEvent(Kind::Exit, std::nullopt); }

  Kind kind() const { return kind_; }
  std::optional<int> code() const { return code_; }
  // ExitRequested only: keeps the loop running. Any handler may veto.
  void prevent_exit() const { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::optional<int> code_;
  mutable bool prevented_ = false;
};

// Events of one window, handed to the plugins and then to every window-event handler.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized };

  explicit WindowEvent(Kind kind, bool focused = false) : kind_(kind), focused_(focused) {}
  Kind kind() const { return kind_; }
  bool focused() const { return focused_; }  // Focused: gained (true) or lost (false)
  // CloseRequested only: the window stays open. Any handler may veto.
  void prevent_close() const { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool focused_;
  mutable bool prevented_ = false;
};

// Called on the main thread for each page load of one window.
using PageLoadHandler = std::function<void(const Window& window, PageLoadEvent event, const std::string& url)>;

// ---------------------------------------------------------------------------------------
// Window builder

// A window to create at run time: every key of a window definition, with setters for the
// ones the shell's own windows use. Sizes and positions are logical pixels.
class WindowBuilder {
 public:
  WindowBuilder(std::string label, WindowUrl url);
  explicit WindowBuilder(WindowSpec spec);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& visible(bool on);
  WindowBuilder& transparent(bool on);
  WindowBuilder& decorations(bool on);
  WindowBuilder& resizable(bool on);
  WindowBuilder& focused(bool on);
  WindowBuilder& skip_taskbar(bool on);
  WindowBuilder& always_on_top(bool on);
  WindowBuilder& visible_on_all_workspaces(bool on);
  WindowBuilder& shadow(bool on);
  WindowBuilder& on_page_load(PageLoadHandler handler);
  // The window's pages may call commands from http://127.0.0.1:PORT, the backend's origin that
  // the shell itself leads the window to, and from no other remote origin.
  WindowBuilder& backend_port(std::uint16_t port);

  // Every other key of the definition.
  WindowSpec& spec() { return spec_; }
  const WindowSpec& spec() const { return spec_; }
  const PageLoadHandler& page_load_handler() const { return on_page_load_; }
  std::optional<std::uint16_t> backend_port() const { return backend_port_; }

 private:
  WindowSpec spec_;
  PageLoadHandler on_page_load_;
  std::optional<std::uint16_t> backend_port_;
};

// ---------------------------------------------------------------------------------------
// Application handle

class AppHandle {
 public:
  AppHandle() = default;  // belongs to no application: every operation fails or is fatal
  explicit operator bool() const { return inner_ != nullptr; }

  // Managed state. manage<T>(args...) makes and keeps one T; false when a T is already kept.
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    return states().template manage<T>(std::forward<Args>(args)...);
  }
  // The kept T; fatal ("state() called before manage() for " + T's full name) when none.
  template <class T>
  T& state() const {
    T* p = try_state<T>();
    if (p == nullptr) base::fatal(missing_state_message(type_name<T>()));
    return *p;
  }
  template <class T>
  T* try_state() const {
    return inner_ ? states().template try_get<T>() : nullptr;
  }

  // Events to page listeners. The name may hold only letters and digits of any script and
  // '-', '/', ':', '_'; a bad name is an error and nothing is delivered. The payload is
  // serialised once. Delivery is posted to the main thread and not waited for.
  // emit: every listener of the name. emit_to: every listener of the name bound to no target
  // and every listener bound to `target`, whichever page registered it.
  base::Expected<void> emit(std::string_view event, const nlohmann::json& payload) const;
  base::Expected<void> emit_to(std::string_view target, std::string_view event, const nlohmann::json& payload) const;
  // For a record whose members must keep their order: `payload_json` is one compact JSON
  // value, which the caller vouches for; it is delivered as it is.
  base::Expected<void> emit_serialized(std::string_view event, std::string payload_json) const;

  // Windows. A hidden window is found; a destroyed one is not.
  std::optional<Window> find_window(std::string_view label) const;
  std::vector<Window> windows() const;  // in label order
  // Carried out on the main thread (waited for from another thread). Errors: a label that is
  // taken or malformed, an address that does not parse, the window system's refusal, the loop gone.
  base::Expected<Window> create_window(WindowBuilder builder) const;

  // Asks the loop to exit with `code`: raises RunEvent::ExitRequested (which may be vetoed),
  // then RunEvent::Exit, then ends the loop. False when the request cannot reach the loop.
  bool exit_app(int code) const;

  // Posts `task` to the main thread, also from the main thread itself; tasks run in the order
  // posted. False once the loop has ended (the task will never run).
  bool run_on_main(std::function<void()> task) const;
  // Runs `fn` on the main thread and waits for its result: in place on the main thread, posted
  // from elsewhere. nullopt (false for a void `fn`) when the loop no longer answers.
  template <class F>
  auto run_on_main_and_wait(F&& fn) const;
  bool is_main_thread() const;

  // Runs `task` on the shared async runtime (see runtime.hpp).
  void spawn(std::function<void()> task) const;

  bool is_wayland() const;

  // A remote page calls commands only from the one backend origin that its window trusts,
  // http://127.0.0.1:PORT, and only while the backend runs; every other remote page (another
  // port, "localhost", which may reach [::1] where another user can listen) is refused
  // whatever the access table says. A window trusts no port until it is given one here or by
  // its builder; nullopt takes its trust away. Ignored once the backend has ended.
  void trust_backend_port(std::string_view label, std::optional<std::uint16_t> port) const;
  // The backend has ended: no window trusts any backend port any more, for good.
  void end_backend_trust() const;

  // The configuration the application was built from; fatal on an empty handle.
  const AppContext& context() const;

  bool operator==(const AppHandle& o) const { return inner_ == o.inner_; }

  // A reference that does not keep the application alive: for what the application itself
  // owns (managed state, plugins) and must not hold it in a cycle.
  WeakAppHandle downgrade() const;

 private:
  friend struct AppInner;
  friend class WeakAppHandle;
  friend class App;
  friend class Window;
  explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  StateStore& states() const;
  // Runs `body` on the main thread and waits; true when it ran.
  bool run_and_wait(std::function<void()> body) const;

  std::shared_ptr<AppInner> inner_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  // The application while it still exists; an empty handle afterwards.
  AppHandle lock() const { return AppHandle(inner_.lock()); }

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  std::weak_ptr<AppInner> inner_;
};

inline WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(inner_); }

// ---------------------------------------------------------------------------------------
// Window handle

// A handle of one window, by label (and identity: a later window with the same label is
// another window). Cheap to copy; any thread.
class Window {
 public:
  Window() = default;  // no window: every command is refused and every query fails

  const std::string& label() const { return label_; }
  // The window's identity: a later window with the same label has another.
  std::uint64_t id() const { return id_; }
  const AppHandle& app() const { return app_; }
  bool operator==(const Window& o) const { return app_ == o.app_ && id_ == o.id_; }

  // Commands. True when the loop accepted the command (carried out in place on the main
  // thread); false when the loop has ended or the window is gone.
  bool show() const;
  bool hide() const;
  bool unminimize() const;
  bool set_focus() const;
  bool set_position(PhysicalPosition position) const;  // outer position
  bool set_size(PhysicalSize size) const;              // inner size
  bool set_ignore_cursor_events(bool ignore) const;
  bool start_dragging() const;
  bool navigate(const std::string& url) const;  // also false for an address that does not parse
  bool toggle_maximize() const;
  bool close() const;    // as if the user closed it: raises CloseRequested, which may be vetoed
  bool destroy() const;  // no close request

  // Queries, each failing when the loop does not answer or the window is gone.
  base::Expected<bool> is_visible() const;
  base::Expected<bool> is_minimized() const;
  base::Expected<bool> is_maximized() const;
  base::Expected<bool> is_focused() const;
  base::Expected<bool> is_fullscreen() const;
  base::Expected<bool> is_decorated() const;
  base::Expected<bool> is_resizable() const;
  base::Expected<bool> is_always_on_top() const;
  base::Expected<std::string> title() const;
  base::Expected<std::string> url() const;
  base::Expected<PhysicalPosition> inner_position() const;
  base::Expected<PhysicalPosition> outer_position() const;
  base::Expected<PhysicalSize> inner_size() const;
  base::Expected<PhysicalSize> outer_size() const;
  base::Expected<double> scale_factor() const;
  base::Expected<std::optional<Monitor>> current_monitor() const;
  base::Expected<std::optional<Monitor>> primary_monitor() const;
  base::Expected<std::vector<Monitor>> available_monitors() const;
  base::Expected<std::optional<PhysicalPosition>> cursor_position() const;

  // The definition the window was made from; none when the window is gone.
  std::optional<WindowSpec> spec() const;

  // An event for this window's pages alone: every listener of the name that a page of this
  // window registered, whatever its target. Name rules and delivery as AppHandle::emit.
  base::Expected<void> emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  friend struct AppInner;
  friend class AppHandle;
  Window(AppHandle app, std::string label, std::uint64_t id)
      : app_(std::move(app)), label_(std::move(label)), id_(id) {}
  bool command(std::function<void(NativeWindow&)> fn) const;
  base::Expected<void> query_impl(std::function<void(NativeWindow&)> fn) const;
  template <class R>
  base::Expected<R> query(R (*fn)(NativeWindow&)) const;
  template <class R>
  base::Expected<R> app_query(R (*fn)(WindowSystem&)) const;
  base::Expected<void> app_query_impl(std::function<void(WindowSystem&)> fn) const;

  AppHandle app_;
  std::string label_;
  std::uint64_t id_ = 0;
};

// ---------------------------------------------------------------------------------------

template <class F>
auto AppHandle::run_on_main_and_wait(F&& fn) const {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto f = std::make_shared<Fn>(std::forward<F>(fn));
  if constexpr (std::is_void_v<R>) {
    return run_and_wait([f] { (*f)(); });
  } else {
    auto out = std::make_shared<std::optional<R>>();
    if (!run_and_wait([f, out] { out->emplace((*f)()); })) return std::optional<R>{};
    return std::optional<R>(std::move(*out));
  }
}

template <class R>
base::Expected<R> Window::query(R (*fn)(NativeWindow&)) const {
  auto out = std::make_shared<std::optional<R>>();
  auto done = query_impl([fn, out](NativeWindow& w) { out->emplace(fn(w)); });
  if (!done) return done.failure();
  return std::move(**out);
}

template <class R>
base::Expected<R> Window::app_query(R (*fn)(WindowSystem&)) const {
  auto out = std::make_shared<std::optional<R>>();
  auto done = app_query_impl([fn, out](WindowSystem& b) { out->emplace(fn(b)); });
  if (!done) return done.failure();
  return std::move(**out);
}

}  // namespace dornix::shell
