#pragma once
// Shared pieces for tests that run the whole start-up path on the headless window system: a
// temporary folder (temp_dir.hpp), scoped environment variables, a recording sleep inhibitor,
// the stand-in backend's report file, and an application built the way the entry point builds it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "platform/proc_stat.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "shell/core/app.hpp"
#include "shell/headless/headless.hpp"
#include "support/fixtures.hpp"
#include "support/headless_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"
#include "support/wait_until.hpp"
#include "voice/handlers.hpp"
#include "web/url.hpp"

namespace dornix::test {

// What the keep-awake worker did with the inhibitor it owns.
struct InhibitorProbe {
  std::atomic<int> holds{0};
  std::atomic<int> releases{0};
  std::atomic<bool> held{false};
  std::atomic<bool> destroyed{false};
};

class FakeInhibitor final : public platform::SleepInhibitor {
 public:
  explicit FakeInhibitor(std::shared_ptr<InhibitorProbe> probe) : probe_(std::move(probe)) {}
  ~FakeInhibitor() override { probe_->destroyed = true; }
  base::Expected<void> hold() override {
    ++probe_->holds;
    probe_->held = true;
    return {};
  }
  void release() override {
    if (!probe_->held) return;
    ++probe_->releases;
    probe_->held = false;
  }
  bool held() const override { return probe_->held; }

 private:
  std::shared_ptr<InhibitorProbe> probe_;
};

// The stand-in backend's JSON-lines report.
class BackendReport {
 public:
  explicit BackendReport(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& file() const { return file_; }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) out.push_back(std::move(event));
    }
    return out;
  }
  std::vector<nlohmann::json> of(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e.value("event", "") == kind) out.push_back(e);
    return out;
  }
  // The lines the shell wrote to the backend's standard input, in order.
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    for (auto& e : of("stdin")) out.push_back(e.value("line", ""));
    return out;
  }
  std::optional<nlohmann::json> wait_for(const std::string& kind,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return test::wait_for(
        [&]() -> std::optional<nlohmann::json> {
          auto all = of(kind);
          if (all.empty()) return std::nullopt;
          return all.front();
        },
        timeout);
  }
  bool wait_stdin_lines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return test::wait_until([&] { return stdin_lines().size() >= count; }, timeout);
  }

 private:
  std::filesystem::path file_;
};

// True once the process has gone or only waits to be reaped; an entry that cannot be read
// (the process reaped meanwhile) is gone too.
inline bool process_gone(std::int64_t pid) {
  const auto stat = platform::read_proc_stat(static_cast<std::uint32_t>(pid));
  return !stat || stat->state == 'Z';
}

struct HarnessOptions {
  std::vector<shell::WindowSpec> windows{shell::external_window("main", "http://127.0.0.1:9/")};
  bool wayland = false;
  std::vector<std::string> args{"/usr/bin/dornix"};
  // Backend script as JSON; none runs the backend unscripted.
  std::optional<nlohmann::json> script;
  bool run_setup = true;
  bool window_events = true;
};

// An application built as the entry point builds it (setup step, window-event rules, exit
// clean-up), on the headless window system, with its own data folder and backend report.
class AppHarness {
 public:
  explicit AppHarness(HarnessOptions options = {})
      : data_home_(dir_.path() / "data"),
        report_(dir_.path() / "report.jsonl"),
        xdg_("XDG_DATA_HOME", data_home_.string()),
        report_env_("DORNIX_TEST_BACKEND_REPORT", report_.file().string()),
        script_env_("DORNIX_TEST_BACKEND_SCRIPT", write_script(options.script)) {
    probe_ = std::make_shared<InhibitorProbe>();
    auto ctx = shell::test_context(options.windows);
    shell::grant_command(ctx.access_table, "plugin:event|listen", {"*"});
    auto window_system = std::make_unique<shell::HeadlessWindowSystem>();
    window_system->set_wayland(options.wayland);
    auto configure = [&](shell::AppBuilder& builder) {
      if (options.window_events) builder.on_window_event(&voice::handle_window_event);
      if (options.run_setup) {
        app::PlatformServices services;
        auto probe = probe_;
        services.make_sleep_inhibitor = [probe] { return std::make_unique<FakeInhibitor>(probe); };
        services.collect_args = [args = options.args] { return args; };
        builder.setup([services](shell::AppHandle& app) { return app::setup_app(app, services); });
      }
    };
    app_ = std::make_unique<HeadlessApp>(std::move(ctx), configure, &app::handle_run_event, std::move(window_system));
    ready_ = app_->wait_ready();
    // Without the setup step no backend announces itself: each window trusts the port it was
    // opened on, as an announcement would have made it.
    if (!options.run_setup) {
      for (const auto& spec : options.windows) {
        auto url = web::parse_url(spec.url.value);
        if (url && url->port) app_->app().trust_backend_port(spec.label, *url->port);
      }
    }
  }

  // Always leaves through the exit clean-up, so no backend outlives the test.
  ~AppHarness() {
    if (!window_system().ended()) {
      (void)app().exit_app(0);
      (void)runner().wait_exit(std::chrono::seconds(15));
    }
  }
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  bool ready() const { return ready_; }
  shell::AppHandle app() const { return app_->app(); }
  shell::HeadlessWindowSystem& window_system() const { return app_->window_system(); }
  shell::AppRunner& runner() const { return app_->runner(); }
  const BackendReport& report() const { return report_; }
  InhibitorProbe& probe() const { return *probe_; }
  std::filesystem::path data_dir() const { return data_home_ / "com.dornix"; }

 private:
  std::string write_script(const std::optional<nlohmann::json>& script) const {
    if (!script) return "";
    const auto file = dir_.path() / "script.json";
    std::ofstream(file) << script->dump();
    return file.string();
  }

  TempDir dir_;
  std::filesystem::path data_home_;
  BackendReport report_;
  ScopedEnv xdg_;
  ScopedEnv report_env_;
  ScopedEnv script_env_;
  std::shared_ptr<InhibitorProbe> probe_;
  std::unique_ptr<HeadlessApp> app_;
  bool ready_ = false;
};

}  // namespace dornix::test
