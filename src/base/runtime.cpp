#include "base/runtime.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/fatal.hpp"
#include "base/thread.hpp"

namespace dornix::base {

struct AsyncRuntime::Impl {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;

  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !queue.empty(); });
        task = std::move(queue.front());
        queue.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        log_line(fatal_report(current_thread_name(), e));
      } catch (...) {
        log_line("thread '" + current_thread_name() + "' panicked");
      }
      // What the task captured is released here, on the worker, whatever its outcome.
      task = nullptr;
    }
  }
};

AsyncRuntime::AsyncRuntime() : impl_(new Impl) {
  impl_->workers = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < impl_->workers; ++i) {
    Impl* impl = impl_;
    // Workers are never joined: the handle detaches the thread as it goes.
    auto worker = spawn_named_thread(kAsyncWorkerName, kDefaultThreadStack, [impl] { impl->work(); });
    if (!worker) fatal_error("failed to spawn thread", worker.error());
  }
}

AsyncRuntime& AsyncRuntime::shared() {
  // Never destroyed: workers may still be running tasks while the process exits.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

void AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(task));
  }
  impl_->ready.notify_one();
}

std::size_t AsyncRuntime::worker_count() const { return impl_->workers; }

}  // namespace dornix::base
