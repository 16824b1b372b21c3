#pragma once
// An application built on the headless window system and running on a thread of its own, which
// becomes its main thread, so that a test drives it from outside as any other thread would.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "shell/core/app.hpp"
#include "shell/headless/headless.hpp"
#include "support/runner.hpp"

namespace dornix::test {

class HeadlessApp {
 public:
  using Configure = std::function<void(shell::AppBuilder&)>;

  // `configure` adds plugins, handlers and the setup step before the build; `on_run_event` is
  // the run-event handler; `backend` may come set up already. A build that fails throws, with
  // the builder's error.
  explicit HeadlessApp(
      shell::AppContext context, const Configure& configure = {}, shell::RunEventHandler on_run_event = {},
      std::unique_ptr<shell::HeadlessWindowSystem> window_system = std::make_unique<shell::HeadlessWindowSystem>()) {
    window_system_ = window_system.get();
    shell::AppBuilder builder(std::move(window_system));
    if (configure) configure(builder);
    auto app = builder.build_app(std::move(context));
    if (!app) throw std::runtime_error("build_app: " + app.error());
    runner_ = std::make_unique<shell::AppRunner>(std::move(*app), *window_system_, std::move(on_run_event));
  }

  // True once the loop reported itself ready.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return runner_->wait_ready(timeout);
  }

  shell::AppHandle app() const { return runner_->handle(); }
  shell::HeadlessWindowSystem& window_system() const { return *window_system_; }
  shell::AppRunner& runner() const { return *runner_; }

 private:
  // Owned by the application, which the runner's handle keeps alive.
  shell::HeadlessWindowSystem* window_system_ = nullptr;
  std::unique_ptr<shell::AppRunner> runner_;
};

}  // namespace dornix::test
