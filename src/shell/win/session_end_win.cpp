#include <windows.h>

#include <chrono>

#include "shell/win/session_end.hpp"
#include "shell/win/window_class.hpp"

namespace dornix::shell::win {

namespace {

constexpr const wchar_t* kSessionClass = L"DornixSession";
// Windows waits about five seconds for a program's answer before it offers to end it.
constexpr auto kExitLimit = std::chrono::seconds(4);

class Watch final : public SessionEndWatch {
 public:
  Watch(std::function<bool()> start_exit, std::function<bool()> exit_ran)
      : start_exit_(std::move(start_exit)), exit_ran_(std::move(exit_ran)) {}
  ~Watch() override {
    if (hwnd_) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }

  bool create() {
    static const bool registered = register_window_class(kSessionClass, &owner_window_proc<Watch>);
    if (!registered) return false;
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kSessionClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    return hwnd_ != nullptr;
  }

 private:
  // The process may end once this returns: the exit runs here, its tasks served by this loop
  // (nested in whatever the main thread was doing, a menu or a drag included).
  void session_ends() {
    if (ending_ || !start_exit_()) return;
    ending_ = true;
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    while (!exit_ran_()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      MSG msg;
      while (!exit_ran_() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          PostQuitMessage(static_cast<int>(msg.wParam));  // the loop it was meant for ends too
          return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wparam) session_ends();
        return 0;
      default:
        return DefWindowProcW(hwnd_, message, wparam, lparam);
    }
  }

  friend LRESULT CALLBACK owner_window_proc<Watch>(HWND, UINT, WPARAM, LPARAM);

  std::function<bool()> start_exit_;
  std::function<bool()> exit_ran_;
  HWND hwnd_ = nullptr;
  bool ending_ = false;
};

}  // namespace

std::unique_ptr<SessionEndWatch> watch_session_end(std::function<bool()> start_exit, std::function<bool()> exit_ran) {
  auto watch = std::make_unique<Watch>(std::move(start_exit), std::move(exit_ran));
  if (!watch->create()) return nullptr;
  return watch;
}

}  // namespace dornix::shell::win
