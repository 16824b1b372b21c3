#pragma once
// Runs an application on a thread of its own, which becomes its main thread, so that a test
// can drive it from outside as any other thread would.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/headless/headless.hpp"

namespace dornix::shell {

class AppRunner {
 public:
  // `window_system` is the one the application was built with. `handler` is the run-event
  // handler, called as App::run would call it.
  AppRunner(App app, HeadlessWindowSystem& window_system, RunEventHandler handler = {});
  // Ends the loop when it still runs (without exit events) and waits for the thread.
  ~AppRunner();
  AppRunner(const AppRunner&) = delete;
  AppRunner& operator=(const AppRunner&) = delete;

  AppHandle handle() const { return handle_; }
  // True once RunEvent::Ready reached the run-event handler.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The loop's exit code (101 after a fatal error on the main thread), once it ended.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The run events seen so far, in order, with the code of each exit request.
  struct Seen {
    RunEvent::Kind kind;
    std::optional<int> code;
  };
  std::vector<Seen> run_events() const;

  struct State;

 private:
  AppHandle handle_;
  HeadlessWindowSystem& window_system_;
  std::shared_ptr<State> state_;
};

}  // namespace dornix::shell
