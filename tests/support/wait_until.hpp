#pragma once
// The one way the tests wait for a state that another thread or process brings about: ask
// until it holds or the deadline passes. The pause between two asks only spares the processor;
// it is never what the wait counts on.
#include <chrono>
#include <thread>

namespace dornix::test {

// True once `holds()` is; at the deadline, its last answer.
template <class Condition>
bool wait_until(Condition&& holds, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace dornix::test
