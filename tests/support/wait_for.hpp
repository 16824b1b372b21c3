#pragma once
// The shell's wait_until for a look-up whose answer the test goes on with: a window, an event,
// a line of a report. Asked again until it gives something, or the deadline passes.
#include <chrono>
#include <utility>

#include "support/wait_until.hpp"

namespace dornix::test {

// The first answer of `find` that converts to true; at the deadline, its last answer.
template <class Find>
auto wait_for(Find&& find, std::chrono::milliseconds timeout = std::chrono::seconds(10)) -> decltype(find()) {
  decltype(find()) found{};
  test::wait_until([&] { return static_cast<bool>(found = find()); }, timeout);
  return found;
}

}  // namespace dornix::test
