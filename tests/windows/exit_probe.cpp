// Ends the process while named threads of its own are ending: each thread is let go at the
// moment the main thread calls exit(). Says "started N" once its N threads wait; exit code 0
// once the process is gone. A process that says so and does not end has deadlocked in its exit.
//   dornix-exit-probe.exe [THREADS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/thread.hpp"

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
  static std::atomic<bool> go{false};
  static std::atomic<int> waiting{0};
  int started = 0;
  for (int i = 0; i < threads; ++i) {
    auto thread = dornix::base::spawn_named_thread("dornix-exit-probe", 64 * 1024, [] {
      waiting.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
    });
    if (thread) {
      ++started;
    } else {
      std::fprintf(stderr, "a thread did not start: %s\n", thread.error().c_str());
    }
  }
  while (waiting.load() < started) std::this_thread::yield();
  std::printf("started %d\n", started);
  std::fflush(stdout);
  go.store(true);
  std::exit(0);
}
