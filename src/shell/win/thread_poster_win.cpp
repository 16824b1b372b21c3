#include "shell/win/thread_poster.hpp"

#include <windows.h>

#include <deque>
#include <memory>
#include <mutex>

#include "shell/win/window_class.hpp"

namespace dornix::shell::win {

namespace {
constexpr UINT kRunPosted = WM_APP + 40;
constexpr const wchar_t* kPosterClass = L"DornixPoster";
}  // namespace

struct ThreadPoster::State : std::enable_shared_from_this<ThreadPoster::State> {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  HWND hwnd = nullptr;  // null once closed
  bool wake_pending = false;

  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (hwnd == nullptr) return false;
    queue.push_back(std::move(task));
    if (!wake_locked()) {
      queue.pop_back();
      return false;
    }
    return true;
  }

  // While anything is queued one wake-up message is on its way, and each one runs a single
  // closure, the first: a closure that enters a modal loop (a message box, a menu) has that
  // loop run the ones after it, in the order posted, and one posted meanwhile waits its turn.
  bool wake_locked() {
    if (wake_pending || queue.empty()) return true;
    if (hwnd == nullptr) return false;
    wake_pending = PostMessageW(hwnd, kRunPosted, 0, 0) != FALSE;
    return wake_pending;
  }

  void run_queued() {
    auto keep = shared_from_this();  // a closure may drop the poster
    for (;;) {
      std::function<void()> task;
      bool woken = false;
      {
        std::lock_guard lock(mutex);
        wake_pending = false;
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
        wake_locked();
        woken = wake_pending;
      }
      task();
      // A full message queue took no wake-up: the rest run here, still one after the other.
      if (woken) return;
      std::lock_guard lock(mutex);
      if (wake_pending) return;
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (state && message == kRunPosted) {
      state->run_queued();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
};

std::unique_ptr<ThreadPoster> ThreadPoster::create() {
  static const bool registered = register_window_class(kPosterClass, &State::proc);
  if (!registered) return nullptr;
  auto state = std::make_shared<State>();
  HWND hwnd = CreateWindowExW(0, kPosterClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                              state.get());
  if (hwnd == nullptr) return nullptr;
  state->hwnd = hwnd;
  return std::unique_ptr<ThreadPoster>(new ThreadPoster(std::move(state)));
}

ThreadPoster::~ThreadPoster() {
  HWND hwnd = nullptr;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    hwnd = state_->hwnd;
    state_->hwnd = nullptr;
    dropped.swap(state_->queue);
  }
  if (hwnd) DestroyWindow(hwnd);
  dropped.clear();  // outside the lock: a dropped closure may release what posts here
}

bool ThreadPoster::post(std::function<void()> task) const { return state_->post(std::move(task)); }
bool ThreadPoster::Sender::post(std::function<void()> task) const { return state_->post(std::move(task)); }

}  // namespace dornix::shell::win
