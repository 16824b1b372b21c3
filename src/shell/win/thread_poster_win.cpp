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
  HWND hwnd = nullptr;  // null until started
  bool closed = false;
  bool wake_pending = false;
  int running = 0;  // closures running now, each inside the modal loop of the one before

  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    queue.push_back(std::move(task));
    // A closure running now looks at the queue again when it returns.
    if (hwnd == nullptr || wake_locked() || running > 0) return true;
    task = std::move(queue.back());  // dropped once the lock is released
    queue.pop_back();
    return false;
  }

  // While anything is queued one wake-up message is on its way, and each one runs a single
  // closure, the first: a closure that enters a modal loop (a message box, a menu, a window
  // drag) has that loop run the ones after it, in the order posted, and one posted meanwhile
  // waits its turn.
  bool wake_locked() {
    if (wake_pending || queue.empty()) return true;
    if (hwnd == nullptr) return false;
    wake_pending = PostMessageW(hwnd, kRunPosted, 0, 0) != FALSE;
    return wake_pending;
  }

  // When the system took no wake-up (its queue for the thread is full), the rest run here,
  // still one after the other, rather than wait for a post that may never come.
  void run_queued() {
    auto keep = shared_from_this();  // a closure may drop the poster
    std::unique_lock lock(mutex);
    wake_pending = false;
    while (!wake_pending && !queue.empty()) {
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      wake_locked();
      ++running;
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes outside the lock
      lock.lock();
      --running;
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

std::unique_ptr<ThreadPoster> ThreadPoster::create_unstarted() {
  return std::unique_ptr<ThreadPoster>(new ThreadPoster(std::make_shared<State>()));
}

std::unique_ptr<ThreadPoster> ThreadPoster::create() {
  auto poster = create_unstarted();
  if (!poster->start()) return nullptr;
  return poster;
}

bool ThreadPoster::start() {
  static const bool registered = register_window_class(kPosterClass, &State::proc);
  HWND hwnd = registered ? CreateWindowExW(0, kPosterClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                           GetModuleHandleW(nullptr), state_.get())
                         : nullptr;
  if (hwnd == nullptr) {
    close();
    return false;
  }
  bool woken = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->hwnd = hwnd;
    woken = state_->wake_locked();
  }
  if (!woken) state_->run_queued();
  return true;
}

void ThreadPoster::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  dropped.clear();  // outside the lock: a dropped closure may release what posts here
}

ThreadPoster::~ThreadPoster() {
  close();
  HWND hwnd = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    hwnd = state_->hwnd;
    state_->hwnd = nullptr;
  }
  if (hwnd) DestroyWindow(hwnd);
}

bool ThreadPoster::post(std::function<void()> task) const { return state_->post(std::move(task)); }
bool ThreadPoster::Sender::post(std::function<void()> task) const { return state_->post(std::move(task)); }

}  // namespace dornix::shell::win
