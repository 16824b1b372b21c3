#pragma once
// Waiting on the test thread while code under test runs on its default main context (GIO):
// the context is iterated until the condition holds, or at most `limit`. Linux only.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace dornix::test {

inline bool iterate_until(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace dornix::test
