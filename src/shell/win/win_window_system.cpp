/*
 * Runs top-level windows on one thread's message loop. make_win_window_system() settles DPI
 * awareness and builds the window system; run() then marks its thread as the main one, starts the
 * task poster and pumps messages until a quit. Windows can be created only while run() is active,
 * from on_ready or later, because create_window() checks for the main thread. Messages reach
 * window_proc, which finds the WinWindow through the window's user data and passes them to
 * handle(), and handle() raises the caller's events. Content sizes pass through outer_rect(),
 * which adds the frame at the window's DPI.
 */
#include "shell/win/win_window_system.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellscalingapi.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "shell/core/main_thread.hpp"
#include "shell/win/icon.hpp"
#include "shell/win/thread_poster.hpp"
#include "shell/win/window_class.hpp"

namespace dornix::shell::win {

namespace {

constexpr const wchar_t* kWindowClass = L"DornixWindow";

// Per-monitor DPI. The calls came with Windows 10 (1607, 1703) and 8.1, later than the oldest
// system this program starts on, so they are looked up at run time; without them every
// monitor has the system's DPI.
struct DpiCalls {
  // A pointer left null means that this system lacks the call, so each use tests it first.
  BOOL(WINAPI* set_process_awareness_context)(DPI_AWARENESS_CONTEXT) = nullptr;
  UINT(WINAPI* dpi_for_window)(HWND) = nullptr;
  BOOL(WINAPI* adjust_rect_for_dpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  HRESULT(WINAPI* set_process_awareness)(PROCESS_DPI_AWARENESS) = nullptr;
  HRESULT(WINAPI* dpi_for_monitor)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*) = nullptr;
};

// Leaves `into` as it was when the module is absent, and sets it to null when the module lacks the
// name. The step through void* lets the generic procedure pointer be cast to its real signature
// without a compiler warning.
template <class F>
void look_up(HMODULE module, const char* name, F& into) {
  if (module) into = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Looked up once, on the first call, and shared from then on.
const DpiCalls& dpi_calls() {
  static const DpiCalls calls = [] {
    DpiCalls c;
    // user32 is already loaded in a program that makes windows, so its handle is only borrowed;
    // shcore may not be, so it is loaded, from the system directory alone. It is not freed, since
    // the pointers kept here lead into it.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    look_up(user32, "SetProcessDpiAwarenessContext", c.set_process_awareness_context);
    look_up(user32, "GetDpiForWindow", c.dpi_for_window);
    look_up(user32, "AdjustWindowRectExForDpi", c.adjust_rect_for_dpi);
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    look_up(shcore, "SetProcessDpiAwareness", c.set_process_awareness);
    look_up(shcore, "GetDpiForMonitor", c.dpi_for_monitor);
    return c;
  }();
  return calls;
}

// Not in the manifest: the process declares itself per-monitor aware (version 2: the system
// scales the frames and dialogs too) before its first window, so that every size and position
// is in physical pixels and no window is stretched as a bitmap. Older systems get the closest
// level they have.
void declare_dpi_awareness() {
  const DpiCalls& calls = dpi_calls();
  if (calls.set_process_awareness_context) {
    calls.set_process_awareness_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  } else if (calls.set_process_awareness) {
    calls.set_process_awareness(PROCESS_PER_MONITOR_DPI_AWARE);
  } else {
    // This level knows only the system's DPI, not one for each monitor.
    SetProcessDPIAware();
  }
}

constexpr UINT kBaseDpi = USER_DEFAULT_SCREEN_DPI;  // 96: a scale factor of 1

// The DPI of the screen's device context, which must be given back after use. Without a context or
// a positive answer it is 96, so callers never scale by zero.
UINT system_dpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

// Falls back to the system's DPI when the call is absent, fails or answers zero. Only x is used,
// as the effective DPI is the same on both axes.
UINT monitor_dpi(HMONITOR monitor) {
  UINT x = 0, y = 0;
  const DpiCalls& calls = dpi_calls();
  if (monitor && calls.dpi_for_monitor && SUCCEEDED(calls.dpi_for_monitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x > 0)
    return x;
  return system_dpi();
}

// Asks the window itself where the system can answer, else the monitor nearest to it.
UINT window_dpi(HWND hwnd) {
  const DpiCalls& calls = dpi_calls();
  if (calls.dpi_for_window) {
    if (UINT dpi = calls.dpi_for_window(hwnd); dpi > 0) return dpi;
  }
  return monitor_dpi(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

// For example, 144 DPI gives 1.5.
double scale_of(UINT dpi) { return static_cast<double>(dpi) / kBaseDpi; }

// The outer rectangle around a content area of the given size, with the frame's metrics at
// that DPI.
RECT outer_rect(LONG width, LONG height, DWORD style, DWORD ex_style, UINT dpi) {
  // The content starts at 0,0, so the frame pushes left and top below zero: 800 pixels of content
  // with 8 of frame on each side become -8 to 808. Callers must therefore take right - left (816)
  // as the width, not right alone. FALSE means that the window has no menu bar.
  RECT r{0, 0, width, height};
  const DpiCalls& calls = dpi_calls();
  if (!(calls.adjust_rect_for_dpi && calls.adjust_rect_for_dpi(&r, style, FALSE, ex_style, dpi)))
    AdjustWindowRectEx(&r, style, FALSE, ex_style);
  return r;
}

std::uint32_t to_pixels(double logical, double scale) {
  // Rounds to the nearest pixel and raises negatives to 0 before the unsigned cast, which would
  // turn them into huge sizes: 333 at 1.25 is 416.25, so 416. The factor 1.0 only makes both
  // arguments of max a double.
  return static_cast<std::uint32_t>(std::max(0.0, std::lround(logical * scale) * 1.0));
}

// A monitor that cannot be queried, such as one unplugged meanwhile, comes back as a default
// Monitor.
Monitor monitor_of(HMONITOR handle) {
  MONITORINFOEXW info{};
  // The size tells the system that this is the extended structure, the one with room for the
  // device name.
  info.cbSize = sizeof info;
  Monitor m;
  if (!GetMonitorInfoW(handle, &info)) return m;
  m.name = base::narrow(info.szDevice);
  m.position = {info.rcMonitor.left, info.rcMonitor.top};
  m.size = {static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left),
            static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top)};
  // The work area is the monitor without the taskbar and other docked bars.
  m.work_area.position = {info.rcWork.left, info.rcWork.top};
  m.work_area.size = {static_cast<std::uint32_t>(info.rcWork.right - info.rcWork.left),
                      static_cast<std::uint32_t>(info.rcWork.bottom - info.rcWork.top)};
  m.scale_factor = scale_of(monitor_dpi(handle));
  return m;
}

// One top-level window and the events it raises. `hwnd_` is set while the system creates the
// window and cleared when it is destroyed, so the object may outlive its window; the state queries
// then answer with false, zeros or the configured values. Its methods belong on the main thread.
class WinWindow final : public NativeWindow {
 public:
  WinWindow(const WindowSystem& system, NativeWindowConfig config, NativeWindowEvents events)
      : system_(system), config_(std::move(config)), events_(std::move(events)), url_(config_.start_url) {}
  ~WinWindow() override {
    if (hwnd_) {
      // Unlinks the object first, so that the WM_DESTROY sent by DestroyWindow gets default
      // handling and no on_destroyed is raised from an object being torn down. The icon goes last,
      // once no window uses it.
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
    if (icon_) DestroyIcon(icon_);
  }

  bool create();

  void navigate(const std::string& url) override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    url_ = url;
  }
  std::string current_url() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return url_;
  }
  void deliver_event(std::string) override {  // no page to hand it to
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
  }

  void show() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    ShowWindow(hwnd_, SW_SHOW);
  }
  void hide() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    ShowWindow(hwnd_, SW_HIDE);
  }
  void unminimize() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    // Tested first because SW_RESTORE would also bring a maximized window back to its normal size.
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  }
  void set_focus() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
  }
  void set_position(PhysicalPosition p) override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    // The position is that of the outer frame; the zero size is ignored because of SWP_NOSIZE.
    SetWindowPos(hwnd_, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void set_size(PhysicalSize s) override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    // The size asked for is that of the content, so the frame is added from the styles the window
    // has now.
    const RECT r = outer_rect(static_cast<LONG>(s.width), static_cast<LONG>(s.height),
                              static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)),
                              static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)), dpi_);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Click-through: a transparent, layered window lets the pointer's events pass to what lies
  // below it.
  void set_ignore_cursor_events(bool ignore) override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    LONG_PTR ex = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    // Turning it off leaves WS_EX_LAYERED in place; WS_EX_TRANSPARENT alone decides whether the
    // pointer passes through.
    LONG_PTR want =
        ignore ? (ex | WS_EX_TRANSPARENT | WS_EX_LAYERED) : (ex & ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT));
    if (want == ex) return;
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, want);
    // A layered window is not drawn until its attributes are set; alpha 255 keeps it fully opaque.
    if (want & WS_EX_LAYERED) SetLayeredWindowAttributes(hwnd_, 0, 255, LWA_ALPHA);
  }
  void start_dragging() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    // The capture has to be released first, or the mouse would stay bound to the window that took
    // the press. The message then pretends a press on the title bar, and default handling runs the
    // system's move loop, so this call returns only when the drag ends.
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  }
  void toggle_maximize() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    ShowWindow(hwnd_, IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE);
  }
  void close() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    // Posted, so it returns at once, and the window goes through the same on_close_requested
    // question as a click on its close button.
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  void destroy() override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    // Skips the close question. WM_DESTROY is handled before this returns, so `hwnd_` is null
    // afterwards and a second call does nothing.
    if (hwnd_) DestroyWindow(hwnd_);
  }

  bool is_visible() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return hwnd_ && IsWindowVisible(hwnd_);
  }
  bool is_minimized() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return hwnd_ && IsIconic(hwnd_);
  }
  bool is_maximized() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return hwnd_ && IsZoomed(hwnd_);
  }
  bool is_focused() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return hwnd_ && GetForegroundWindow() == hwnd_;
  }
  bool is_fullscreen() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return false;
  }
  bool is_decorated() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    // Answered from the configuration, as no method changes the frame after create(); the same
    // holds for is_resizable().
    return config_.spec.decorations;
  }
  bool is_resizable() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return config_.spec.resizable;
  }
  bool is_always_on_top() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return hwnd_ && (GetWindowLongPtrW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  }
  std::string title() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    if (!hwnd_) return config_.spec.title;
    int n = GetWindowTextLengthW(hwnd_);
    // One more character than the text, since GetWindowTextW also writes a terminator; the resize
    // to the count it returns cuts that off again.
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd_, text.data(), n + 1)));
    return base::narrow(text);
  }
  PhysicalPosition inner_position() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    POINT p{0, 0};
    // The content's top left corner in screen coordinates; outer_position() gives the frame's.
    if (hwnd_) ClientToScreen(hwnd_, &p);
    return {p.x, p.y};
  }
  PhysicalPosition outer_position() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    RECT r{};
    if (hwnd_) GetWindowRect(hwnd_, &r);
    return {r.left, r.top};
  }
  PhysicalSize inner_size() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    RECT r{};
    // A client rectangle starts at 0,0 and leaves out the frame.
    if (hwnd_) GetClientRect(hwnd_, &r);
    return {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  }
  PhysicalSize outer_size() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    RECT r{};
    if (hwnd_) GetWindowRect(hwnd_, &r);
    return {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  }
  double scale_factor() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    return scale_of(dpi_);
  }
  std::optional<Monitor> current_monitor() const override {
    DORNIX_ON_MAIN_THREAD(system_.is_main_thread());
    if (!hwnd_) return std::nullopt;
    return monitor_of(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST));
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  const WindowSystem& system_;  // outlives its windows
  NativeWindowConfig config_;
  NativeWindowEvents events_;
  std::string url_;
  // Null before creation and after WM_DESTROY.
  HWND hwnd_ = nullptr;
  // Owned here: WM_SETICON does not take it over.
  HICON icon_ = nullptr;
  UINT dpi_ = kBaseDpi;   // the window's, as the system last told it
  bool created_ = false;  // events wait until create() has returned
  // Keeps on_destroyed to one call.
  bool destroyed_ = false;
};

// CreateWindowExW gets the WinWindow as its last argument, and WM_NCCREATE is where it arrives to
// be stored. Messages ahead of that one, such as WM_GETMINMAXINFO, and those after the link is
// cleared find no object and get default handling.
LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* window = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window) return window->handle(hwnd, message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class WinWindowSystem final : public WindowSystem {
 public:
  WinWindowSystem() {
    // A background given as a system colour is its index plus one, so that index 0 is not taken
    // for no brush.
    register_window_class(kWindowClass, &window_proc, LoadCursorW(nullptr, IDC_ARROW),
                          reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  }

  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    schemes_[scheme] = std::move(handler);  // kept for the web view that this build lacks
  }

  int run(std::function<void()> on_ready) override {
    {
      // Held only for the two fields and released before on_ready, which may call
      // is_main_thread(): that takes the same mutex, and a second lock on one thread would hang.
      std::lock_guard lock(mutex_);
      main_thread_ = std::this_thread::get_id();
      running_ = true;
    }
    // Without its window no task could ever run: they are dropped, and post() says so.
    tasks_->start();
    if (on_ready) on_ready();
    // A quit asked for before run() or within on_ready skips the loop altogether.
    if (!quit_asked_) {
      MSG msg;
      // Ends on WM_QUIT, which gives 0, and on an error, which gives -1.
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        // Leaves right after the message during which a quit was asked for, without working off
        // the rest of the queue.
        if (quit_asked_) break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    tasks_->close();  // the rest never run: their waiters learn it now
    return exit_code_;
  }

  void quit(int exit_code) override {
    // The first call wins; the exit codes of later ones are ignored.
    if (quit_asked_.exchange(true)) return;
    exit_code_ = exit_code;
    if (is_main_thread()) {
      // PostQuitMessage reaches only the calling thread's queue, so from another thread it has to
      // travel as a task.
      PostQuitMessage(exit_code);
    } else {
      // The only task that still runs once a quit is asked for.
      tasks_->post([this] { PostQuitMessage(exit_code_); });
    }
  }

  // Once a quit is asked for, no task runs: those that wait are dropped when the loop ends.
  bool post(std::function<void()> task) override {
    return tasks_->post([this, task = std::move(task)] {
      // Tested when the task's turn comes, not when it is posted.
      if (!quit_asked_) task();
    });
  }

  bool is_main_thread() const override {
    std::lock_guard lock(mutex_);
    // False on every thread before run() and after its loop, so the main-thread checks hold only
    // in between.
    return running_ && main_thread_ == std::this_thread::get_id();
  }

  base::Expected<std::unique_ptr<NativeWindow>> create_window(NativeWindowConfig config,
                                                              NativeWindowEvents events) override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    // Copied before `config` is moved away, as the refusal still needs it.
    const std::string label = config.spec.label;
    auto window = std::make_unique<WinWindow>(*this, std::move(config), std::move(events));
    if (!window->create()) return window_refused(label);
    return window;
  }

  std::optional<Monitor> primary_monitor() const override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    return monitor_of(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  }

  std::vector<Monitor> available_monitors() const override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    std::vector<Monitor> out;
    // The callback captures nothing, so it can serve as a plain function pointer; the vector comes
    // in through the last argument. The call returns only after the last monitor, so the local
    // vector lives long enough.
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
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    POINT p;
    if (!GetCursorPos(&p)) return std::nullopt;
    return PhysicalPosition{p.x, p.y};
  }

  bool is_wayland() const override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    return false;
  }

 private:
  // Guards main_thread_ and running_, which other threads read through is_main_thread().
  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  bool running_ = false;
  std::atomic<bool> quit_asked_{false};
  std::atomic<int> exit_code_{0};
  // Tasks posted before run() wait for its thread, where they run.
  std::unique_ptr<ThreadPoster> tasks_ = ThreadPoster::create_unstarted();
  std::map<std::string, SchemeHandler> schemes_;
};

// Builds the window hidden, corrects its size, icon and place, and only then shows it, so that
// none of these steps is seen. False means that the system refused the window.
bool WinWindow::create() {
  const WindowSpec& spec = config_.spec;
  // WS_POPUP contains none of the bits cleared below, so those choices change only a decorated
  // window.
  DWORD style = spec.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (!spec.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  if (!spec.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
  if (!spec.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
  DWORD ex = 0;
  if (spec.always_on_top) ex |= WS_EX_TOPMOST;
  if (spec.skip_taskbar) ex |= WS_EX_TOOLWINDOW;
  if (!spec.focusable) ex |= WS_EX_NOACTIVATE;
  // Sized for the monitor it is to appear on: the one at its position (taken in the primary
  // monitor's scale), else the primary monitor.
  const UINT primary_dpi = monitor_dpi(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  UINT dpi = primary_dpi;
  // Both coordinates are needed; one alone is ignored and the system places the window. With the
  // primary monitor at 144 DPI, a logical x of 100 becomes pixel 150. A point on no monitor counts
  // as the primary one.
  if (spec.x && spec.y) {
    x = static_cast<int>(std::lround(*spec.x * scale_of(primary_dpi)));
    y = static_cast<int>(std::lround(*spec.y * scale_of(primary_dpi)));
    dpi = monitor_dpi(MonitorFromPoint(POINT{x, y}, MONITOR_DEFAULTTOPRIMARY));
  }
  const auto content = [&](UINT at) {
    return outer_rect(static_cast<LONG>(to_pixels(spec.width, scale_of(at))),
                      static_cast<LONG>(to_pixels(spec.height, scale_of(at))), style, ex, at);
  };
  RECT r = content(dpi);
  std::wstring title = base::widen(spec.title);
  hwnd_ = CreateWindowExW(ex, kWindowClass, title.c_str(), style, x, y, r.right - r.left, r.bottom - r.top, nullptr,
                          nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) return false;
  // Where the system placed it decides: another monitor's DPI gives another size.
  dpi_ = window_dpi(hwnd_);
  if (dpi_ != dpi) {
    r = content(dpi_);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Greys the close entry and the title bar's button; close() still works, since it posts WM_CLOSE
  // directly.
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
    // The sizes are cast to int because a window larger than the work area gives a negative
    // offset: 1920 wide with a window of 2000 starts at -40. With one of 800 it starts at 560.
    SetWindowPos(hwnd_, nullptr, m.work_area.position.x + (static_cast<int>(m.work_area.size.width) - w) / 2,
                 m.work_area.position.y + (static_cast<int>(m.work_area.size.height) - h) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (spec.visible) {
    // Maximizing takes precedence over the focus choice.
    ShowWindow(hwnd_, spec.maximized ? SW_SHOWMAXIMIZED : (spec.focus ? SW_SHOW : SW_SHOWNOACTIVATE));
  }
  // The moves and resizes above raised no events, as the caller has no window to ask about yet.
  created_ = true;
  return true;
}

LRESULT WinWindow::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Set here because messages arrive before CreateWindowExW returns the handle. WM_DESTROY is let
  // through below even during creation, so that `hwnd_` never keeps a dead window.
  if (message == WM_NCCREATE) hwnd_ = hwnd;
  if (!created_ && message != WM_DESTROY) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE:
      // True from the callback keeps the window open; without a callback it closes.
      if (events_.on_close_requested && events_.on_close_requested()) return 0;
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      // The handle and the link are cleared before the callback, so that the caller already sees
      // the window as gone and later messages get default handling. After the callback no member
      // is touched.
      HWND gone = hwnd_;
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
      // This event, like those for moves and sizes, is followed by default handling.
      if (events_.on_focus_changed) events_.on_focus_changed(message == WM_SETFOCUS);
      break;
    case WM_MOVE:
      if (events_.on_moved) events_.on_moved();
      break;
    case WM_SIZE:
      if (events_.on_resized) events_.on_resized();
      break;
    case WM_DPICHANGED: {
      // Moved to a monitor of another DPI, or its DPI changed: the system suggests the
      // rectangle that keeps the window's logical size there.
      if (LOWORD(wparam) > 0) dpi_ = LOWORD(wparam);
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      if (suggested)
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

std::unique_ptr<WindowSystem> make_win_window_system() {
  // A static's initializer runs once, so later window systems do not declare it again.
  static const bool declared = (declare_dpi_awareness(), true);
  (void)declared;
  return std::make_unique<WinWindowSystem>();
}

}  // namespace dornix::shell::win
