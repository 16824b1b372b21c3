#pragma once
// The check of window_system.hpp's thread rule, at the top of each member that belongs to the
// main thread: a call from another thread aborts there instead of racing with the loop. It is a
// thread-id compare, cheap enough for every build, so the windows are checked where they run.
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace dornix::shell {

[[noreturn]] inline void abort_off_main_thread(std::source_location where) {
  std::fprintf(stderr, "%s:%u: %s called off the main thread\n", where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace dornix::shell

#define DORNIX_ON_MAIN_THREAD(on_main_thread) \
  ((on_main_thread) ? static_cast<void>(0) : ::dornix::shell::abort_off_main_thread(std::source_location::current()))
