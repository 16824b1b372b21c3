/*
 * Implements the handles through which application code reaches the running shell. A WindowBuilder
 * gathers settings, AppHandle::create_window turns it into a window on the main thread, and the
 * resulting Window keeps the application handle and an id. Window calls look the entry up again by
 * that id, so a handle may outlast its window. Commands and queries both reach the native window
 * on the main thread, but a command from another thread is only queued, while a query waits for
 * its answer.
 */
#include "shell/core/handle.hpp"

#include "base/runtime.hpp"
#include "shell/core/app_internal.hpp"
#include "shell/ipc/bridge.hpp"
#include "web/url.hpp"

namespace dornix::shell {

namespace {
// Reported when work could not be run on the main thread, as opposed to work that ran and found no
// window.
constexpr const char* kLoopGone = "the event loop no longer answers";
// Window queries also report this for a handle without an application, where the emit calls use
// kNoApp.
constexpr const char* kWindowGone = "the window is gone";
constexpr const char* kNoApp = "the handle belongs to no application";
}  // namespace

std::string missing_state_message(std::string_view type_name) {
  std::string s = "state() called before manage() for ";
  s += type_name;
  return s;
}

// ---------------------------------------------------------------------------------------
// WindowBuilder

WindowBuilder::WindowBuilder(std::string label, WindowUrl url) {
  spec_.label = std::move(label);
  spec_.url = std::move(url);
}
// Starts from a ready spec; setters called afterwards override its values.
WindowBuilder::WindowBuilder(WindowSpec spec) : spec_(std::move(spec)) {}

// Like the setters below, changes this builder in place and returns it, so calls chain and the
// last value given for a field wins.
WindowBuilder& WindowBuilder::title(std::string title) {
  spec_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  spec_.width = width;
  spec_.height = height;
  return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
  spec_.x = x;
  spec_.y = y;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
  spec_.visible = on;
  return *this;
}
WindowBuilder& WindowBuilder::transparent(bool on) {
  spec_.transparent = on;
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
  spec_.decorations = on;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
  spec_.resizable = on;
  return *this;
}
WindowBuilder& WindowBuilder::focused(bool on) {
  spec_.focus = on;
  return *this;
}
WindowBuilder& WindowBuilder::skip_taskbar(bool on) {
  spec_.skip_taskbar = on;
  return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool on) {
  spec_.always_on_top = on;
  return *this;
}
WindowBuilder& WindowBuilder::visible_on_all_workspaces(bool on) {
  spec_.visible_on_all_workspaces = on;
  return *this;
}
WindowBuilder& WindowBuilder::shadow(bool on) {
  spec_.shadow = on;
  return *this;
}
// Holds a single handler: a second call replaces the first.
WindowBuilder& WindowBuilder::on_page_load(PageLoadHandler handler) {
  on_page_load_ = std::move(handler);
  return *this;
}

// Kept on the builder beside the spec, like the page-load handler, which is why create_window
// passes on the whole builder and not just its spec.
WindowBuilder& WindowBuilder::backend_port(std::uint16_t port) {
  backend_port_ = port;
  return *this;
}

// ---------------------------------------------------------------------------------------
// AppHandle

StateStore& AppHandle::states() const {
  // The method returns a reference and so has no way to report a missing application as emit does;
  // context() is fatal for the same reason.
  if (!inner_) base::fatal(kNoApp);
  return inner_->states;
}

// No target means the event is meant for every listener.
base::Expected<void> AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!inner_) return base::Error{kNoApp};
  return inner_->emit(std::nullopt, event, payload);
}

// For a payload that is already JSON text. It is passed on without being parsed here, so the
// caller must supply valid JSON.
base::Expected<void> AppHandle::emit_serialized(std::string_view event, std::string payload_json) const {
  if (!inner_) return base::Error{kNoApp};
  return inner_->emit_text(std::nullopt, event, std::move(payload_json));
}

base::Expected<void> AppHandle::emit_to(std::string_view target, std::string_view event,
                                        const nlohmann::json& payload) const {
  if (!inner_) return base::Error{kNoApp};
  return inner_->emit(std::string(target), event, payload);
}

// Sent without a target, like AppHandle::emit, so it is not limited to this window's own
// listeners. What differs is that the window's id goes along with the event.
base::Expected<void> Window::emit(std::string_view event, const nlohmann::json& payload) const {
  if (!app_.inner_) return base::Error{kNoApp};
  return app_.inner_->emit_text(std::nullopt, event, dump_json(payload, true), id_);
}

std::optional<Window> AppHandle::find_window(std::string_view label) const {
  if (!inner_) return std::nullopt;
  auto e = inner_->entry(label);
  if (!e) return std::nullopt;
  // The window is found by label once; from here on the handle goes by id.
  return Window(*this, e->label, e->id);
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  if (!inner_) return out;
  // Held for the whole walk so that the map cannot change under it. The result is a snapshot, and
  // a window in it may be gone by the time the caller uses it.
  std::lock_guard g(inner_->windows_mutex);
  for (const auto& [label, e] : inner_->windows) out.push_back(Window(*this, e->label, e->id));
  return out;
}

base::Expected<Window> AppHandle::create_window(WindowBuilder builder) const {
  if (!inner_) return base::Error{kNoApp};
  AppInner* app = inner_.get();
  // There are two layers of result: the outer one is empty when the main thread never ran the
  // task, and the inner one says whether the window could be made.
  auto made = run_on_main_and_wait([app, builder = std::move(builder)] { return app->create_window_main(builder); });
  if (!made) return base::Error{kLoopGone};
  return std::move(*made);
}

bool AppHandle::exit_app(int code) const {
  if (!inner_) return false;
  AppInner* app = inner_.get();
  // The exit is requested from a posted task, even when the caller is on the main thread, so true
  // means the request was queued and not that the application has ended.
  return app->post([app, code] { app->request_exit(code); });
}

bool AppHandle::run_on_main(std::function<void()> task) const { return inner_ && inner_->post(std::move(task)); }

bool AppHandle::run_and_wait(std::function<void()> body) const {
  return inner_ && inner_->run_and_wait(std::move(body));
}

// False may also mean that the handle has no application.
bool AppHandle::is_main_thread() const { return inner_ && inner_->window_system->is_main_thread(); }

// Uses the shared runtime and not inner_, so it works on a handle without an application too.
void AppHandle::spawn(std::function<void()> task) const { base::AsyncRuntime::shared().spawn(std::move(task)); }

bool AppHandle::is_wayland() const { return inner_ && inner_->window_system->is_wayland(); }

void AppHandle::trust_backend_port(std::string_view label, std::optional<std::uint16_t> port) const {
  if (!inner_) return;
  auto e = inner_->entry(label);
  if (!e) return;
  // The check and the store share one lock. Otherwise end_backend_trust could run between them,
  // and the store would bring back a port it had just cleared.
  std::lock_guard guard(inner_->trust_mutex);
  if (inner_->backend_ended) return;
  // The field is wider than a port and signed, so -1 can stand for "none" without clashing with 0
  // to 65535.
  e->backend_port.store(port ? static_cast<std::int32_t>(*port) : -1);
}

void AppHandle::end_backend_trust() const {
  if (!inner_) return;
  std::lock_guard guard(inner_->trust_mutex);
  // Set before the ports are cleared and under the same lock, so no later trust_backend_port call
  // can put one back.
  inner_->backend_ended = true;
  // Taken while trust_mutex is held. Code that needs both locks must take them in this order, or
  // two threads could block each other for good.
  std::lock_guard windows(inner_->windows_mutex);
  for (const auto& [label, e] : inner_->windows) e->backend_port.store(-1);
}

const AppContext& AppHandle::context() const {
  if (!inner_) base::fatal(kNoApp);
  return inner_->context;
}

// ---------------------------------------------------------------------------------------
// Window

bool Window::command(std::function<void(NativeWindow&)> fn) const {
  // On the main thread `fn` runs at once, and false means there is no native window. From another
  // thread true only says that the task was queued.
  AppInner* app = app_.inner_.get();
  if (app == nullptr) return false;
  if (app->window_system->is_main_thread()) {
    auto e = app->entry(id_);
    if (!e || !e->native) return false;
    fn(*e->native);
    return true;
  }
  // Lets a caller learn at once that the window is already gone. Whether it has a native window is
  // left for the main thread to check.
  if (!app->entry(id_)) return false;
  // The task captures a copy of the id and not `this`, because the Window handle may be destroyed
  // before the task runs.
  const std::uint64_t id = id_;
  return app->post([app, id, fn = std::move(fn)] {
    // Looked up again, since the window may have closed while the task was waiting; the command is
    // then dropped silently.
    auto e = app->entry(id);
    if (e && e->native) fn(*e->native);
  });
}

base::Expected<void> Window::query_impl(std::function<void(NativeWindow&)> fn) const {
  AppInner* app = app_.inner_.get();
  if (app == nullptr) return base::Error{kWindowGone};
  // Tells a task that ran without finding the window from one that never ran. Shared ownership
  // keeps the flag alive for both the task and this call, whichever finishes last.
  auto found = std::make_shared<bool>(false);
  const std::uint64_t id = id_;
  const bool ran = app->run_and_wait([app, id, fn = std::move(fn), found] {
    auto e = app->entry(id);
    if (!e || !e->native) return;
    fn(*e->native);
    *found = true;
  });
  if (!ran) return base::Error{kLoopGone};
  if (!*found) return base::Error{kWindowGone};
  return {};
}

base::Expected<void> Window::app_query_impl(std::function<void(WindowSystem&)> fn) const {
  AppInner* app = app_.inner_.get();
  if (app == nullptr) return base::Error{kWindowGone};
  // No window is looked up, so monitor and cursor queries still work through the handle of a
  // closed window.
  if (!app->run_and_wait([app, fn = std::move(fn)] { fn(*app->window_system); })) return base::Error{kLoopGone};
  return {};
}

// This and the commands below return what command() returns, which does not tell whether the
// native call had the wanted effect.
bool Window::show() const {
  return command([](NativeWindow& w) { w.show(); });
}
bool Window::hide() const {
  return command([](NativeWindow& w) { w.hide(); });
}
bool Window::unminimize() const {
  return command([](NativeWindow& w) { w.unminimize(); });
}
bool Window::set_focus() const {
  return command([](NativeWindow& w) { w.set_focus(); });
}
bool Window::set_position(PhysicalPosition position) const {
  return command([position](NativeWindow& w) { w.set_position(position); });
}
bool Window::set_size(PhysicalSize size) const {
  return command([size](NativeWindow& w) { w.set_size(size); });
}
bool Window::set_ignore_cursor_events(bool ignore) const {
  return command([ignore](NativeWindow& w) { w.set_ignore_cursor_events(ignore); });
}
bool Window::start_dragging() const {
  return command([](NativeWindow& w) { w.start_dragging(); });
}
bool Window::navigate(const std::string& url) const {
  // Checked before anything is queued, so a URL that does not parse gives false right away and
  // never reaches the native window.
  if (!web::parse_url(url)) return false;
  // Captures the string by value, as the caller's may be gone when the task runs.
  return command([url](NativeWindow& w) { w.navigate(url); });
}
bool Window::toggle_maximize() const {
  return command([](NativeWindow& w) { w.toggle_maximize(); });
}
bool Window::close() const {
  return command([](NativeWindow& w) { w.close(); });
}
bool Window::destroy() const {
  return command([](NativeWindow& w) { w.destroy(); });
}

// The getters return an Expected so that a failed query is not mistaken for an answer such as
// false.
base::Expected<bool> Window::is_visible() const {
  return query<bool>([](NativeWindow& w) { return w.is_visible(); });
}
base::Expected<bool> Window::is_minimized() const {
  return query<bool>([](NativeWindow& w) { return w.is_minimized(); });
}
base::Expected<bool> Window::is_maximized() const {
  return query<bool>([](NativeWindow& w) { return w.is_maximized(); });
}
base::Expected<bool> Window::is_focused() const {
  return query<bool>([](NativeWindow& w) { return w.is_focused(); });
}
base::Expected<bool> Window::is_fullscreen() const {
  return query<bool>([](NativeWindow& w) { return w.is_fullscreen(); });
}
base::Expected<bool> Window::is_decorated() const {
  return query<bool>([](NativeWindow& w) { return w.is_decorated(); });
}
base::Expected<bool> Window::is_resizable() const {
  return query<bool>([](NativeWindow& w) { return w.is_resizable(); });
}
base::Expected<bool> Window::is_always_on_top() const {
  return query<bool>([](NativeWindow& w) { return w.is_always_on_top(); });
}
base::Expected<std::string> Window::title() const {
  return query<std::string>([](NativeWindow& w) { return w.title(); });
}
base::Expected<std::string> Window::url() const {
  return query<std::string>([](NativeWindow& w) { return w.current_url(); });
}
base::Expected<PhysicalPosition> Window::inner_position() const {
  return query<PhysicalPosition>([](NativeWindow& w) { return w.inner_position(); });
}
base::Expected<PhysicalPosition> Window::outer_position() const {
  return query<PhysicalPosition>([](NativeWindow& w) { return w.outer_position(); });
}
base::Expected<PhysicalSize> Window::inner_size() const {
  return query<PhysicalSize>([](NativeWindow& w) { return w.inner_size(); });
}
base::Expected<PhysicalSize> Window::outer_size() const {
  return query<PhysicalSize>([](NativeWindow& w) { return w.outer_size(); });
}
base::Expected<double> Window::scale_factor() const {
  return query<double>([](NativeWindow& w) { return w.scale_factor(); });
}
// An error means the question could not be asked; an empty optional means it was asked and no
// monitor was named.
base::Expected<std::optional<Monitor>> Window::current_monitor() const {
  return query<std::optional<Monitor>>([](NativeWindow& w) { return w.current_monitor(); });
}
// Asks the window system and not this window, as do the two queries that follow.
base::Expected<std::optional<Monitor>> Window::primary_monitor() const {
  return app_query<std::optional<Monitor>>([](WindowSystem& b) { return b.primary_monitor(); });
}
base::Expected<std::vector<Monitor>> Window::available_monitors() const {
  return app_query<std::vector<Monitor>>([](WindowSystem& b) { return b.available_monitors(); });
}
base::Expected<std::optional<PhysicalPosition>> Window::cursor_position() const {
  return app_query<std::optional<PhysicalPosition>>([](WindowSystem& b) { return b.cursor_position(); });
}

// Copies the spec stored with the entry, on the calling thread. It does not ask the native window,
// so use the getters above for live values.
std::optional<WindowSpec> Window::spec() const {
  AppInner* app = app_.inner_.get();
  if (app == nullptr) return std::nullopt;
  auto e = app->entry(id_);
  if (!e) return std::nullopt;
  return e->spec;
}

}  // namespace dornix::shell
