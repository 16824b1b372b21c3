/*
 * Moves an application onto a new thread and records what its loop does for the test thread to
 * wait on. The loop's callback and the waiting methods share one State under its mutex, and each
 * change is followed by a notify. The destructor asks the loop to quit, then joins.
 */
#include "support/runner.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dornix::shell {

struct AppRunner::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  std::optional<int> exit_code;
  std::vector<Seen> events;
  std::thread thread;
};

// handle_ is taken in the initialiser list, before the body moves `app` into the thread.
AppRunner::AppRunner(App app, HeadlessWindowSystem& window_system, RunEventHandler handler)
    : handle_(app.handle()), window_system_(window_system), state_(std::make_shared<State>()) {
  auto state = state_;
  state->thread = std::thread([state, app = std::move(app), handler = std::move(handler)]() mutable {
    const int code = app.run_return([state, &handler](AppHandle& h, const RunEvent& e) {
      {
        std::lock_guard g(state->mutex);
        state->events.push_back({e.kind(), e.code()});
        if (e.kind() == RunEvent::Kind::Ready) state->ready = true;
      }
      state->cv.notify_all();
      // Called without the lock and after the event is recorded, so a handler may itself call
      // run_events().
      if (handler) handler(h, e);
    });
    {
      std::lock_guard g(state->mutex);
      state->exit_code = code;
    }
    state->cv.notify_all();
  });
}

AppRunner::~AppRunner() {
  window_system_.quit(0);
  if (state_->thread.joinable()) state_->thread.join();
}

bool AppRunner::wait_ready(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ready; });
}

// Gives none when the timeout passes first; the loop is left running.
std::optional<int> AppRunner::wait_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait_for(lock, timeout, [&] { return state_->exit_code.has_value(); });
  return state_->exit_code;
}

std::vector<AppRunner::Seen> AppRunner::run_events() const {
  std::lock_guard g(state_->mutex);
  return state_->events;
}

}  // namespace dornix::shell
