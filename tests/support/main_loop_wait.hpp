#pragma once
// Waiting on the test thread while code under test runs on that thread's main loop (GIO's
// default context; on Windows, the thread's message queue): the loop is served until the
// condition holds, or at most `limit`.
#ifdef _WIN32
#include <windows.h>
#else
#include <glib.h>
#endif

#include <chrono>
#include <functional>
#include <thread>

namespace dornix::test {

inline bool iterate_until(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
#ifdef _WIN32
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
#else
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
#endif
  }
  return true;
}

}  // namespace dornix::test
