/*
 * Runs the Windows message loop and the top-level windows of the application. Closures posted from
 * other threads go into a queue under a mutex, and a message to a hidden message-only window wakes
 * the loop to run them on the main thread. Each window is a native handle whose messages find
 * their object through the handle's user data and come out as the owner's callbacks. Closures
 * posted before run() wait for it, quitting ends the loop after the message in hand, and what is
 * still queued then is dropped unrun. No page is displayed: addresses and scheme handlers are only
 * stored.
 */
#include "shell/win/win_backend.hpp"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "shell/win/icon.hpp"
#include "shell/win/window_class.hpp"

namespace dornix::shell::win {

namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT kQuit = WM_APP + 2;
constexpr const wchar_t* kWindowClass = L"DornixWindow";
constexpr const wchar_t* kTaskClass = L"DornixTasks";

// The horizontal DPI of the whole screen over 96: 144 gives 1.5. A failed query falls back to 1.0,
// so callers can multiply by the result unchecked.
double system_scale() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

// Rounds to the nearest pixel, halves away from zero, and raises negatives to 0 before the
// unsigned cast: 333 at 1.5 is 499.5 and becomes 500. The factor 1.0 turns the long into a double,
// as std::max needs two arguments of one type.
std::uint32_t to_pixels(double logical, double scale) {
  return static_cast<std::uint32_t>(std::max(0.0, std::lround(logical * scale) * 1.0));
}

// A handle the system no longer knows yields a default Monitor, not an error. The rectangles come
// as edges, so sizes are differences: a work area from 0 to 1040 under a 40-pixel taskbar is 1040
// high.
Monitor monitor_of(HMONITOR handle) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  Monitor m;
  if (!GetMonitorInfoW(handle, &info)) return m;
  m.name = base::narrow(info.szDevice);
  m.position = {info.rcMonitor.left, info.rcMonitor.top};
  m.size = {static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left),
            static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top)};
  m.work_area.position = {info.rcWork.left, info.rcWork.top};
  m.work_area.size = {static_cast<std::uint32_t>(info.rcWork.right - info.rcWork.left),
                      static_cast<std::uint32_t>(info.rcWork.bottom - info.rcWork.top)};
  m.scale_factor = system_scale();
  return m;
}

// Owns its handle and its icon. hwnd_ is null before creation and again once the system has
// destroyed the window, which can happen while this object lives on; the queries therefore test it
// first.
class WinWindow final : public NativeWindow {
 public:
  WinWindow(NativeWindowConfig config, NativeWindowEvents events)
      : config_(std::move(config)), events_(std::move(events)), url_(config_.start_url) {}
  ~WinWindow() override {
    if (hwnd_) {
      // With the user data cleared, the WM_DESTROY sent by DestroyWindow goes to the default
      // procedure, so a dying object gets no messages and on_destroyed is not called from here.
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
    if (icon_) DestroyIcon(icon_);
  }

  bool create();

  // Only remembers the address, for current_url() to give back.
  void navigate(const std::string& url) override { url_ = url; }
  std::string current_url() const override { return url_; }
  void evaluate_script(const std::string&) override {}  // no page to run it in

  void show() override { ShowWindow(hwnd_, SW_SHOW); }
  void hide() override { ShowWindow(hwnd_, SW_HIDE); }
  void unminimize() override {
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  }
  void set_focus() override {
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
  }
  void set_position(PhysicalPosition p) override {
    SetWindowPos(hwnd_, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void set_size(PhysicalSize s) override {
    // The size asked for is that of the client area, as inner_size() reports it, while
    // SetWindowPos takes the outer size: the rectangle is grown by the frame that the window's
    // present styles give it.
    RECT r{0, 0, static_cast<LONG>(s.width), static_cast<LONG>(s.height)};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)));
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Click-through: a transparent, layered window lets the pointer's events pass to what lies
  // below it.
  void set_ignore_cursor_events(bool ignore) override {
    LONG_PTR ex = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    // Turning click-through off removes the transparent bit alone; the window stays layered, at
    // full opacity.
    LONG_PTR want =
        ignore ? (ex | WS_EX_TRANSPARENT | WS_EX_LAYERED) : (ex & ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT));
    if (want == ex) return;
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, want);
    // A window made layered is not drawn until its attributes are set; alpha 255 keeps it fully
    // opaque.
    if (want & WS_EX_LAYERED) SetLayeredWindowAttributes(hwnd_, 0, 255, LWA_ALPHA);
  }
  void start_dragging() override {
    // The press that began the drag may have captured the mouse, which would keep the move loop
    // from getting it. The default procedure takes the simulated press on the caption as the start
    // of a move, and SendMessageW returns only when that move is over.
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  }
  void toggle_maximize() override { ShowWindow(hwnd_, IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE); }
  // Posted, so the caller returns before the owner is asked; on_close_requested can still refuse.
  // destroy() goes ahead without asking.
  void close() override { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }
  void destroy() override {
    if (hwnd_) DestroyWindow(hwnd_);
  }

  bool is_visible() const override { return hwnd_ && IsWindowVisible(hwnd_); }
  bool is_minimized() const override { return hwnd_ && IsIconic(hwnd_); }
  bool is_maximized() const override { return hwnd_ && IsZoomed(hwnd_); }
  bool is_focused() const override { return hwnd_ && GetForegroundWindow() == hwnd_; }
  bool is_fullscreen() const override { return false; }
  bool is_decorated() const override { return config_.spec.decorations; }
  bool is_resizable() const override { return config_.spec.resizable; }
  bool is_always_on_top() const override {
    return hwnd_ && (GetWindowLongPtrW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  }
  std::string title() const override {
    if (!hwnd_) return config_.spec.title;
    int n = GetWindowTextLengthW(hwnd_);
    // One more character than the length, for the terminator GetWindowTextW writes; the resize
    // then cuts the text to what was really copied.
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd_, text.data(), n + 1)));
    return base::narrow(text);
  }
  PhysicalPosition inner_position() const override {
    POINT p{0, 0};
    if (hwnd_) ClientToScreen(hwnd_, &p);
    return {p.x, p.y};
  }
  PhysicalPosition outer_position() const override {
    RECT r{};
    if (hwnd_) GetWindowRect(hwnd_, &r);
    return {r.left, r.top};
  }
  PhysicalSize inner_size() const override {
    RECT r{};
    if (hwnd_) GetClientRect(hwnd_, &r);
    return {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  }
  PhysicalSize outer_size() const override {
    RECT r{};
    if (hwnd_) GetWindowRect(hwnd_, &r);
    return {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  }
  double scale_factor() const override { return system_scale(); }
  std::optional<Monitor> current_monitor() const override {
    if (!hwnd_) return std::nullopt;
    return monitor_of(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST));
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  NativeWindowConfig config_;
  NativeWindowEvents events_;
  std::string url_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  bool created_ = false;  // events wait until create() has returned
  bool destroyed_ = false;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE brings the object given to CreateWindowExW. Messages that come before it, or after
  // the user data has been cleared, find no object and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* window = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window) return window->handle(hwnd, message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class WinBackend final : public Backend {
 public:
  WinBackend() {
    // The classes must exist before run() or create_window() makes a window of them. A system
    // colour given as a class brush is its index plus one, so that none of them is null.
    register_window_class(kWindowClass, &window_proc, LoadCursorW(nullptr, IDC_ARROW),
                          reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    register_window_class(kTaskClass, &task_proc);
  }
  ~WinBackend() override {
    if (tasks_window_) DestroyWindow(tasks_window_);
  }

  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    schemes_[scheme] = std::move(handler);  // kept for the web view that this build lacks
  }

  int run(std::function<void()> on_ready) override {
    tasks_window_ =
        CreateWindowExW(0, kTaskClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), this);
    {
      std::lock_guard lock(mutex_);
      // From here is_main_thread() can answer true, and post() sends its own wake-ups; closures
      // queued earlier sent none, so one message is posted for them all.
      main_thread_ = std::this_thread::get_id();
      running_ = true;
      if (!queue_.empty()) PostMessageW(tasks_window_, kRunTasks, 0, 0);
    }
    if (on_ready) on_ready();
    // A quit asked before run() or inside on_ready leaves the loop unentered.
    if (!quit_asked_) {
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (quit_asked_) break;
      }
    }
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      ended_ = true;
      // Taken out under the lock but destroyed outside it: a closure's destructor that calls
      // post() would otherwise lock the same mutex twice. With ended_ set, such a post returns
      // false.
      rest.swap(queue_);
    }
    rest.clear();  // never run: their waiters learn it now
    return exit_code_;
  }

  void quit(int exit_code) override {
    // The first call wins; later ones change neither the exit code nor anything else.
    if (quit_asked_.exchange(true)) return;
    exit_code_ = exit_code;
    // is_main_thread() takes the mutex and releases it before the other branch locks it, as the
    // mutex is not recursive. PostQuitMessage reaches only the calling thread's loop, so another
    // thread sends kQuit to have it called on the main one.
    if (is_main_thread()) {
      PostQuitMessage(exit_code);
    } else {
      std::lock_guard lock(mutex_);
      if (tasks_window_) PostMessageW(tasks_window_, kQuit, 0, 0);
    }
  }

  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(task));
    if (running_ && tasks_window_) PostMessageW(tasks_window_, kRunTasks, 0, 0);
    return true;
  }

  bool is_main_thread() const override {
    std::lock_guard lock(mutex_);
    return running_ && main_thread_ == std::this_thread::get_id();
  }

  std::unique_ptr<NativeWindow> create_window(NativeWindowConfig config, NativeWindowEvents events) override {
    auto window = std::make_unique<WinWindow>(std::move(config), std::move(events));
    if (!window->create()) return nullptr;
    return window;
  }

  std::optional<Monitor> primary_monitor() const override {
    return monitor_of(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  }

  std::vector<Monitor> available_monitors() const override {
    std::vector<Monitor> out;
    // The callback captures nothing, as a plain function pointer is required; the vector travels
    // through the LPARAM. Returning TRUE goes on to the next monitor.
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR handle, HDC, LPRECT, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<Monitor>*>(data)->push_back(monitor_of(handle));
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
  }

  std::optional<PhysicalPosition> cursor_position() const override {
    POINT p;
    if (!GetCursorPos(&p)) return std::nullopt;
    return PhysicalPosition{p.x, p.y};
  }

  bool is_wayland() const override { return false; }

 private:
  static LRESULT CALLBACK task_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && message == kRunTasks) {
      self->run_tasks();
      return 0;
    }
    if (self && message == kQuit) {
      PostQuitMessage(self->exit_code_);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // Runs what is queued now; later posts wake the loop again.
  void run_tasks() {
    // The queue is swapped out so that closures run without the lock and may post more themselves.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    while (!batch.empty() && !quit_asked_) {
      auto task = std::move(batch.front());
      batch.pop_front();
      task();
    }
    if (!batch.empty()) {
      std::lock_guard lock(mutex_);
      // Closures left over after a quit go back in front, last one first: with B and C left and D
      // posted meanwhile, the queue becomes B, C, D. run() drops them when it ends.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
    }
  }

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_thread_;
  bool running_ = false;
  bool ended_ = false;
  std::atomic<bool> quit_asked_{false};
  std::atomic<int> exit_code_{0};
  HWND tasks_window_ = nullptr;
  std::map<std::string, SchemeHandler> schemes_;
};

bool WinWindow::create() {
  const WindowSpec& spec = config_.spec;
  DWORD style = spec.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  // A window that cannot be resized loses its maximize box too, whatever maximizable says. An
  // undecorated window has none of these bits to lose.
  if (!spec.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (!spec.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!spec.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  DWORD ex = 0;
  if (spec.alwaysOnTop) ex |= WS_EX_TOPMOST;
  if (spec.skipTaskbar) ex |= WS_EX_TOOLWINDOW;
  if (!spec.focusable) ex |= WS_EX_NOACTIVATE;
  const double scale = system_scale();
  RECT r{0, 0, static_cast<LONG>(to_pixels(spec.width, scale)), static_cast<LONG>(to_pixels(spec.height, scale))};
  AdjustWindowRectEx(&r, style, FALSE, ex);
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  // A position counts only when both coordinates are given; with one alone the system places the
  // window, or the centring below does.
  if (spec.x && spec.y) {
    x = static_cast<int>(std::lround(*spec.x * scale));
    y = static_cast<int>(std::lround(*spec.y * scale));
  }
  std::wstring title = base::widen(spec.title);
  hwnd_ = CreateWindowExW(ex, kWindowClass, title.c_str(), style, x, y, r.right - r.left, r.bottom - r.top, nullptr,
                          nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) return false;
  if (!spec.closable) EnableMenuItem(GetSystemMenu(hwnd_, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  if (config_.icon_rgba) {
    icon_ = make_icon(*config_.icon_rgba, config_.icon_width, config_.icon_height);
    if (icon_) {
      SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
      SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    }
  }
  if (spec.center && !(spec.x && spec.y)) {
    RECT outer{};
    GetWindowRect(hwnd_, &outer);
    Monitor m = monitor_of(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY));
    int w = outer.right - outer.left, h = outer.bottom - outer.top;
    // Centres the outer frame in the work area: 816 by 639 in 1920 by 1040 from the origin lands
    // at 552, 200. The casts to int keep the difference signed, so a window larger than the area
    // gets a negative offset instead of a wrapped one.
    SetWindowPos(hwnd_, nullptr, m.work_area.position.x + (static_cast<int>(m.work_area.size.width) - w) / 2,
                 m.work_area.position.y + (static_cast<int>(m.work_area.size.height) - h) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // The style leaves out WS_VISIBLE, so the window first appears here, with its icon and place
  // already set. Maximized takes precedence over the focus setting.
  if (spec.visible) {
    ShowWindow(hwnd_, spec.maximized ? SW_SHOWMAXIMIZED : (spec.focus ? SW_SHOW : SW_SHOWNOACTIVATE));
  }
  created_ = true;
  return true;
}

LRESULT WinWindow::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // CreateWindowExW sends messages before it returns, so the handle is taken from the first one
  // that reaches the object.
  if (message == WM_NCCREATE) hwnd_ = hwnd;
  // Moves, sizes and focus changes caused by create() itself are not reported. WM_DESTROY passes
  // even then, so that hwnd_ never keeps a dead handle.
  if (!created_ && message != WM_DESTROY) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE:
      // True from the callback means the close is refused and the window stays; without a callback
      // it is destroyed.
      if (events_.on_close_requested && events_.on_close_requested()) return 0;
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      HWND gone = hwnd_;
      // Cleared before the callback, so that queries made from on_destroyed already see no window
      // and the destructor does not destroy it again. The messages that follow go to the default
      // procedure.
      hwnd_ = nullptr;
      SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
      if (!destroyed_) {
        destroyed_ = true;
        if (events_.on_destroyed) events_.on_destroyed();
      }
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (events_.on_focus_changed) events_.on_focus_changed(message == WM_SETFOCUS);
      break;
    case WM_MOVE:
      if (events_.on_moved) events_.on_moved();
      break;
    case WM_SIZE:
      if (events_.on_resized) events_.on_resized();
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

std::unique_ptr<Backend> make_win_backend() { return std::make_unique<WinBackend>(); }

}  // namespace dornix::shell::win
