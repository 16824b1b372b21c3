// The three inline commands, quit, hide-assistant and open-main.
#include "voice/commands.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"
#include "voice/services.hpp"

namespace dornix::voice {

std::string voice_platform_value(bool wayland) {
  // Keys in this order, whatever the JSON library would sort them into.
  nlohmann::ordered_json value;
  value["os"] = std::string(kVoiceOs);
  value["wayland"] = wayland;
  value["mascotSupported"] = !wayland;
  value["shortcutSupported"] = !wayland;
  return value.dump();
}

// Replies with the finished JSON text, since passing through a sorting JSON value would lose the
// key order.
void voice_platform(const shell::Invoke& call) {
  const bool wayland = call.app().state<VoiceState>().wayland;
  call.responder().reply(shell::InvokeResult::success_json(voice_platform_value(wayland)));
}

// Answers true only when the window exists and both queries succeed; a failed query counts as not
// shown.
void voice_main_shown(const shell::Invoke& call) {
  bool shown = false;
  if (auto main = call.app().find_window("main")) {
    auto visible = main->is_visible();
    if (visible && *visible) {
      auto minimized = main->is_minimized();
      shown = minimized && !*minimized;
    }
  }
  call.resolve(shown);
}

void voice_set_keep_alive(const shell::AppHandle& app, bool enabled) {
  app.state<VoiceState>().keep_alive.store(enabled, std::memory_order_seq_cst);
}

void request_exit(const shell::AppHandle& app) {
  if (app.exit_app(0)) return;
  // The loop is gone, so nothing is left on screen to put away.
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends the process without running destructors or exit handlers and without flushing stdio,
  // hence the flushes above.
  std::_Exit(0);
}

void voice_quit(const shell::Invoke& call) {
  const shell::AppHandle app = call.app();
  // Escape must be released first, because request_exit may not return.
  disarm_cancel_shortcut(app);
  request_exit(app);
  // Reached only when the loop accepted the exit.
  call.resolve(nullptr);
}

void voice_hide_assistant(const shell::Invoke& call) {
  const shell::AppHandle app = call.app();
  disarm_cancel_shortcut(app);
  if (auto assistant = app.find_window("assistant")) (void)assistant->hide();
  call.resolve(nullptr);
}

void voice_open_main(const shell::Invoke& call) {
  auto section = shell::arg_or_reject<std::optional<std::string>>(call, "section");
  // The outer test is for an argument that did not decode, already rejected by then; the inner
  // optional says whether a section was given.
  if (!section) return;
  const shell::AppHandle app = call.app();
  show_main_window(app);
  // A blank section such as "  " only opens the window; any other is sent on untrimmed.
  if (*section && !base::trim_white_space(**section).empty()) {
    nlohmann::json payload = nlohmann::json::object();
    payload["tab"] = **section;
    (void)app.emit_to("main", kOpenSettingsEvent, payload);
  }
  call.resolve(nullptr);
}

}  // namespace dornix::voice
