#pragma once
// Operating-system threads with a name and a stack size of our choosing. A fatal error
// (any exception) escaping the body is reported on standard error and ends that thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/expected.hpp"

namespace dornix::base {

inline constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  ~JoinHandle();  // detaches when not joined
  // Waits for the thread; true when its body returned, false when it ended in a fatal error.
  bool join();
  bool joinable() const { return state_ != nullptr; }

  struct State;

 private:
  friend Expected<JoinHandle> spawn_named_thread(std::string, std::size_t, std::function<void()>);
  std::shared_ptr<State> state_;
};

// An error with the system's text when the thread cannot be created.
Expected<JoinHandle> spawn_named_thread(std::string name, std::size_t stack_size, std::function<void()> body);

// A detached, unnamed thread with the default stack; a failure to create it is fatal
// ("failed to spawn thread").
void spawn_detached(std::function<void()> body);

}  // namespace dornix::base
