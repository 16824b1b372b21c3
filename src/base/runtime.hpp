#pragma once
// The shared async runtime: a fixed pool of max(4, hardware threads) workers, created at its
// first use and kept until the process ends. Tasks run to completion in the order they were
// queued, several at a time; a task may block its worker (a dialog, a wait for the main
// thread), which is why there are at least four. An exception escaping a task is reported on
// standard error with the worker's name (a fatal error) and ends that task only.
#include <cstddef>
#include <functional>

namespace dornix::base {

class AsyncRuntime {
 public:
  static AsyncRuntime& shared();

  void spawn(std::function<void()> task);
  std::size_t worker_count() const;

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  struct Impl;

 private:
  AsyncRuntime();
  Impl* impl_;
};

// The name of each worker thread, as fatal reports give it.
inline constexpr const char* kAsyncWorkerName = "async-runtime-worker";

}  // namespace dornix::base
