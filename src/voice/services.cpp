/*
 * Carries voice activations and page-load news between the shell and the shared voice state. For
 * the assistant window, a started load spawns the disarming of the cancel shortcut, and the other
 * event marks the page ready. If the launch left a "cli" activation waiting, marking the page
 * ready also sends it, after a delay, through activate_voice.
 */
#include "voice/services.hpp"

#include <thread>

#include "base/thread.hpp"
#include "voice/state.hpp"
#include "web/url.hpp"

namespace dornix::voice {

void activate_voice(const shell::AppHandle& app, std::string_view source) {
  nlohmann::json payload = nlohmann::json::object();
  payload["source"] = std::string(source);
  (void)app.emit(kVoiceActivateEvent, payload);
}

void show_main_window(const shell::AppHandle& app) {
  auto main = app.find_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

std::optional<std::string> floating_window_url(std::uint16_t port, std::string_view label) {
  std::string text = "http://127.0.0.1:" + std::to_string(port) + "/#/" + std::string(label);
  auto url = web::parse_url(text);
  if (!url) return std::nullopt;
  return url->href();
}

shell::WindowBuilder window_builder_title(shell::WindowBuilder builder) {
  builder.title("Dornix");
  return builder;
}

void mark_assistant_ready(const shell::AppHandle& app) {
  auto& state = app.state<VoiceState>();
  bool pending = false;
  {
    auto guard = state.activation.lock();
    if (!guard) return;
    // Read and cleared under one lock, so a page reload that comes through here again does not
    // send the activation twice.
    pending = std::exchange((*guard)->pending_cli, false);
    (*guard)->assistant_ready = true;
  }
  if (!pending) return;
  // The handle is captured by value because the thread outlives this call.
  base::spawn_detached([app] {
    std::this_thread::sleep_for(kCliActivationDelay);
    activate_voice(app, "cli");
  });
}

void handle_assistant_page_load(const shell::Window& window, shell::PageLoadEvent event, const std::string&) {
  if (event == shell::PageLoadEvent::Started) {
    spawn_cancel_disarm_thread(window.app());
  } else {
    mark_assistant_ready(window.app());
  }
}

}  // namespace dornix::voice
