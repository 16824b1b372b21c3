#include "shell/win/thread_poster.hpp"

#include <windows.h>

#include <deque>
#include <mutex>

#include "shell/win/window_class.hpp"

namespace dornix::shell::win {

namespace {
constexpr UINT kRunPosted = WM_APP + 40;
constexpr const wchar_t* kPosterClass = L"DornixPoster";
}  // namespace

struct ThreadPoster::State {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  HWND hwnd = nullptr;  // null once closed

  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (hwnd == nullptr) return false;
    const bool wake = queue.empty();
    queue.push_back(std::move(task));
    // One wake-up message serves every closure queued before it runs.
    if (wake && !PostMessageW(hwnd, kRunPosted, 0, 0)) {
      queue.pop_back();
      return false;
    }
    return true;
  }

  void run_queued() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    for (auto& task : batch) task();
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
