#pragma once
// The voice overlay on the headless window system: the three windows, the dispatcher, the
// window-event rules, the global-shortcut plugin over a fake driver and a fake tray; the
// test registers VoiceState as the setup step would and calls commands as the pages do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/global_shortcut.hpp"
#include "shell/core/app.hpp"
#include "shell/headless/headless.hpp"
#include "shell/headless/services.hpp"
#include "shell/services/tray.hpp"
#include "support/fixtures.hpp"
#include "support/headless_waits.hpp"
#include "support/runner.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "voice/commands.hpp"
#include "voice/handlers.hpp"
#include "voice/services.hpp"
#include "voice/state.hpp"

namespace dornix::test {

struct RigOptions {
  bool wayland = false;
  bool spanish = false;
  // When set, the interface-language decision reads this flag at every call instead.
  std::shared_ptr<std::atomic<bool>> spanish_flag;
  bool floating_windows = true;  // "mascot" and "assistant" exist
  std::chrono::steady_clock::duration cancel_lifetime = voice::kCancelShortcutLifetime;
  // Further names granted to every window, for calls the dispatcher must hand back.
  std::vector<std::string> extra_grants;
};

// Which windows the product's grants admit to each voice command.
inline const std::vector<std::pair<std::string, std::vector<std::string>>>& voice_grants() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> grants = {
      {"voice_platform", {"main", "mascot", "assistant"}},
      {"voice_main_shown", {"mascot", "assistant"}},
      {"voice_set_keep_alive", {"main"}},
      {"voice_quit", {"main", "mascot", "assistant"}},
      {"voice_open_main", {"main", "mascot", "assistant"}},
      {"voice_show_assistant", {"main", "mascot", "assistant"}},
      {"voice_hide_assistant", {"main", "mascot", "assistant"}},
      {"voice_set_mascot_hit_rects", {"mascot"}},
      {"voice_set_shortcut", {"main"}},
      {"voice_set_cancel_shortcut", {"assistant"}},
      {"voice_set_tray", {"main"}},
  };
  return grants;
}

class VoiceRig {
 public:
  explicit VoiceRig(RigOptions options = {}) : options_(options) {
    std::vector<shell::WindowSpec> windows{shell::external_window("main", "http://127.0.0.1:9/")};
    auto ctx = shell::test_context(windows);
    shell::grant_command(ctx.access_table, "plugin:event|listen", {"*"});
    for (const auto& [command, labels] : voice_grants()) shell::grant_command(ctx.access_table, command, labels);
    for (const auto& name : options.extra_grants) shell::grant_command(ctx.access_table, name, {"*"});
    static const std::vector<std::uint8_t> icon(32 * 32 * 4, 0x7f);
    ctx.window_icon = shell::Image{icon, 32, 32};
    static const std::vector<std::uint8_t> small(16 * 16 * 4, 0x10), large(256 * 256 * 4, 0x20);
    ctx.icon_sizes = {shell::Image{small, 16, 16}, shell::Image{icon, 32, 32}, shell::Image{large, 256, 256}};

    auto window_system = std::make_unique<shell::HeadlessWindowSystem>();
    window_system_ = window_system.get();
    window_system_->set_wayland(options.wayland);
    shell::AppBuilder builder(std::move(window_system));
    auto shortcuts = shortcuts_;
    builder.plugin(std::make_unique<plugins::GlobalShortcutPlugin>([shortcuts] { return shortcuts->driver(); }))
        .invoke_handler(&voice::invoke_handler)
        .on_window_event(&voice::handle_window_event);
    auto app = builder.build_app(std::move(ctx));
    if (!app) throw std::runtime_error("build_app: " + app.error());
    runner_ = std::make_unique<shell::AppRunner>(std::move(*app), *window_system_);
    if (!runner_->wait_ready()) throw std::runtime_error("the application did not start");
    this->app().trust_backend_port("main", 9);
    const bool spanish = options.spanish;
    this->app().manage<voice::VoiceState>(
        dir_.path(), false, options.wayland,
        [spanish, flag = options.spanish_flag](const std::filesystem::path&) { return flag ? flag->load() : spanish; });
    state().cancel_lifetime = options.cancel_lifetime;
    this->app().manage<shell::Tray>(tray_.driver());
    if (options.floating_windows) {
      // As the backend-output reader makes them: hidden, undecorated, the assistant with its
      // page-load handler.
      for (const auto& [label, w, h] : {std::tuple{"mascot", 128.0, 150.0}, std::tuple{"assistant", 380.0, 260.0}}) {
        shell::WindowBuilder builder(label, shell::WindowUrl::external(std::string("http://127.0.0.1:9/#/") + label));
        builder.inner_size(w, h).visible(false).decorations(false).focused(false).backend_port(9);
        if (std::string(label) == "assistant") builder.on_page_load(&voice::handle_assistant_page_load);
        if (!this->app().create_window(std::move(builder))) throw std::runtime_error("no floating window");
      }
    }
    for (const char* label : {"main", "mascot", "assistant"}) {
      if (!options.floating_windows && std::string(label) != "main") continue;
      if (!wait_for_window(*window_system_, label)) throw std::runtime_error("no window");
    }
    window_system_->wait_idle();
    if (options.floating_windows) {
      // The assistant's first page load disarms the cancel shortcut on a thread of its own;
      // let that pass before the test arms anything.
      test::wait_until([&] {
        auto guard = state().activation.lock();
        return guard && (*guard)->assistant_ready;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  ~VoiceRig() {
    if (!window_system_->ended()) {
      (void)app().exit_app(0);
      (void)runner_->wait_exit(std::chrono::seconds(15));
    }
  }

  shell::AppHandle app() const { return runner_->handle(); }
  shell::HeadlessWindowSystem& window_system() const { return *window_system_; }
  shell::AppRunner& runner() const { return *runner_; }
  voice::VoiceState& state() const { return app().state<voice::VoiceState>(); }
  shell::FakeShortcuts& shortcuts() const { return *shortcuts_; }
  shell::FakeTray& tray() const { return tray_; }
  shell::HeadlessPage page(const std::string& label) const { return window_system_->page(label); }

  // The reply of one call from the window's page: {"ok": bool, "value"|"error": ...}.
  nlohmann::json call(const std::string& label, const std::string& command,
                      nlohmann::json payload = nlohmann::json::object()) const {
    auto reply = page(label).call(command, std::move(payload), std::chrono::seconds(20));
    return reply.value_or(nlohmann::json{{"ok", false}, {"error", "(no reply)"}});
  }
  // null on success, else the rejection text (or "(no reply)").
  nlohmann::json result(const std::string& label, const std::string& command,
                        nlohmann::json payload = nlohmann::json::object()) const {
    auto r = call(label, command, std::move(payload));
    if (r.value("ok", false)) return r["value"];
    return r["error"];
  }

  // Registers a listener for `event` in the window's page; its deliveries come back from
  // events().
  void listen(const std::string& label, const std::string& event, std::optional<std::string> target = std::nullopt) {
    ASSERT_TRUE(page(label).listen(event, ++handler_, std::move(target)));
  }
  std::vector<nlohmann::json> events(const std::string& label, const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (const auto& d : page(label).deliveries())
      if (d.event == event) out.push_back(d.payload);
    return out;
  }
  bool wait_events(const std::string& label, const std::string& event, std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return test::wait_until([&] { return events(label, event).size() >= count; }, timeout);
  }

  voice::CancelShortcutState cancel_state() const {
    auto guard = state().cancel_shortcut.lock();
    if (!guard) return {};
    return **guard;
  }
  voice::MascotHitState hit_state() const {
    auto guard = state().mascot_hit.lock();
    if (!guard) return {};
    return **guard;
  }

 private:
  RigOptions options_;
  TempDir dir_;
  std::shared_ptr<shell::FakeShortcuts> shortcuts_ = std::make_shared<shell::FakeShortcuts>();
  mutable shell::FakeTray tray_;
  shell::HeadlessWindowSystem* window_system_ = nullptr;
  std::unique_ptr<shell::AppRunner> runner_;
  std::int64_t handler_ = 0;
};

}  // namespace dornix::test
