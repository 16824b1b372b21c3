#include "shell/gtk/main_loop.hpp"
#include "base/log.hpp"

#include <cstdio>
#include <exception>

namespace dornix::shell::gtk {

namespace {

using LoopRef = std::shared_ptr<MainLoop>;

void free_loop_ref(gpointer data) { delete static_cast<LoopRef*>(data); }

// A task that throws ends alone; the exception must not cross GLib's C frames.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    base::log("shell", std::string("main-thread task failed: ") + e.what());
  } catch (...) {
    base::log("shell", "main-thread task failed");
  }
}

}  // namespace

MainLoop::MainLoop() : main_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() { g_main_loop_unref(loop_); }

void MainLoop::schedule_locked() {
  if (source_ != 0 || ended_) return;
  // The source holds a reference so that a loop dropped by its owner stays valid until the
  // pending dispatch has run or been removed.
  source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::dispatch, new LoopRef(shared_from_this()), free_loop_ref);
}

gboolean MainLoop::dispatch(gpointer data) {
  LoopRef self = *static_cast<LoopRef*>(data);
  std::size_t budget = 0;
  {
    std::lock_guard lock(self->mutex_);
    self->source_ = 0;
    budget = self->queue_.size();
  }
  // One task at a time, with a follow-up source scheduled while more wait: a task that runs
  // a nested loop (a modal dialog) then still sees the rest of the queue in order. The
  // budget lets GTK's own events in between bursts.
  for (; budget > 0; --budget) {
    Task task;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty() || self->ended_) break;
      task = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->schedule_locked();
    }
    run_guarded(task);
  }
  return G_SOURCE_REMOVE;
}

gboolean MainLoop::quit_in_loop(gpointer data) {
  g_main_loop_quit((*static_cast<LoopRef*>(data))->loop_);
  return G_SOURCE_REMOVE;
}

int MainLoop::run(std::function<void()> on_ready) {
  main_thread_ = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    if (ended_ || running_) return exit_code_;
    running_ = true;
    if (on_ready) queue_.push_front(std::move(on_ready));
    schedule_locked();
  }
  if (!quit_requested_) g_main_loop_run(loop_);
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    running_ = false;
    dropped.swap(queue_);
    if (source_ != 0) {
      g_source_remove(source_);
      source_ = 0;
    }
  }
  dropped.clear();  // outside the lock: a task's captures may post
  return exit_code_;
}

void MainLoop::quit(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  if (ended()) return;
  // Quitting from inside the loop is never lost, even when asked from another thread just
  // before g_main_loop_run() was entered.
  g_idle_add_full(G_PRIORITY_HIGH, &MainLoop::quit_in_loop, new LoopRef(shared_from_this()), free_loop_ref);
}

bool MainLoop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(task));
  posted_.fetch_add(1, std::memory_order_relaxed);
  schedule_locked();
  return true;
}

bool MainLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace dornix::shell::gtk
