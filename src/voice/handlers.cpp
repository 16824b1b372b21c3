#include "voice/handlers.hpp"

#include "voice/services.hpp"
#include "voice/state.hpp"

namespace dornix::voice {

bool invoke_handler(shell::Invoke call) {
  // The voice commands arrive with the voice overlay; until then no name is ours.
  (void)call;
  return false;
}

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  const std::string& label = window.label();
  if (event.kind() == shell::WindowEvent::Kind::CloseRequested) {
    if (label == "main") {
      if (window.app().state<VoiceState>().keep_alive.load()) {
        event.prevent_close();
        (void)window.hide();
      } else {
        (void)window.app().exit_app(0);
      }
    } else if (label == "mascot" || label == "assistant") {
      event.prevent_close();
      (void)window.hide();
      if (label == "assistant") spawn_cancel_disarm_thread(window.app());
    }
  } else if (event.kind() == shell::WindowEvent::Kind::Destroyed && label == "assistant") {
    spawn_cancel_disarm_thread(window.app());
  }
}

}  // namespace dornix::voice
