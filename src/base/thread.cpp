/*
 * Runs a callable on a new pthread and lets a handle join or detach it. The handle and the thread
 * share one State, so either may finish first without freeing what the other uses. An exception
 * from the body is logged on its own thread and kept as a flag, which join turns into its result.
 */
#include "base/thread.hpp"
#include "base/log.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "base/fatal.hpp"

namespace dornix::base {

struct JoinHandle::State {
  pthread_t thread{};
  std::string name;
  std::function<void()> body;
  bool failed = false;
};

namespace {

void* thread_main(void* arg) {
  auto* holder = static_cast<std::shared_ptr<JoinHandle::State>*>(arg);
  // Takes over the reference passed through the raw pointer, then frees its heap holder; from here
  // the thread itself keeps the State alive.
  std::shared_ptr<JoinHandle::State> state = std::move(*holder);
  delete holder;
  if (!state->name.empty()) set_current_thread_name(state->name);
  try {
    state->body();
  } catch (const std::exception& e) {
    state->failed = true;
    log_line(fatal_report(current_thread_name(), e));
  } catch (...) {
    state->failed = true;
    log_line("thread '" + current_thread_name() + "' panicked");
  }
  state->body = nullptr;  // release what the body captured on this thread
  return nullptr;
}

}  // namespace

JoinHandle::JoinHandle(JoinHandle&& o) noexcept : state_(std::move(o.state_)) {}
JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    // The thread held so far is detached, as it can no longer be joined through this handle.
    if (state_) pthread_detach(state_->thread);
    state_ = std::move(o.state_);
  }
  return *this;
}
JoinHandle::~JoinHandle() {
  if (state_) pthread_detach(state_->thread);
}

bool JoinHandle::join() {
  // An empty, moved-from or already joined handle gives false, the same answer as a failed body.
  if (!state_) return false;
  pthread_join(state_->thread, nullptr);
  // Reading the flag needs no lock, since pthread_join returns only after the thread has ended.
  bool ok = !state_->failed;
  state_.reset();
  return ok;
}

Expected<JoinHandle> spawn_named_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto state = std::make_shared<JoinHandle::State>();
  state->name = std::move(name);
  state->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  auto* holder = new std::shared_ptr<JoinHandle::State>(state);
  if (rc == 0) rc = pthread_create(&state->thread, &attr, &thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started, so thread_main will not free the holder.
    delete holder;
    return Error{std::strerror(rc)};
  }
  JoinHandle h;
  h.state_ = std::move(state);
  return h;
}

void spawn_detached(std::function<void()> body) {
  // The handle detaches the thread as it goes.
  auto thread = spawn_named_thread("", kDefaultThreadStack, std::move(body));
  if (!thread) fatal_error("failed to spawn thread", thread.error());
}

}  // namespace dornix::base
