/*
 * Routes calls by command name and reacts to window events. Three short commands are answered in
 * place, while the others are found in a table and handed to a spawned task that owns the call.
 * Window closing follows the keep-alive flag that one of the inline commands sets, and closing the
 * assistant also releases the Escape shortcut.
 */
#include "voice/handlers.hpp"

#include <string_view>

#include "voice/commands.hpp"
#include "voice/services.hpp"
#include "voice/state.hpp"

namespace dornix::voice {

namespace {

using TaskBody = void (*)(const shell::Invoke&);

struct TaskCommand {
  std::string_view name;
  TaskBody body;
};

constexpr TaskCommand kTaskCommands[] = {
    {"voice_quit", &voice_quit},
    {"voice_open_main", &voice_open_main},
    {"voice_show_assistant", &voice_show_assistant},
    {"voice_hide_assistant", &voice_hide_assistant},
    {"voice_set_mascot_hit_rects", &voice_set_mascot_hit_rects},
    {"voice_set_shortcut", &voice_set_shortcut},
    {"voice_set_cancel_shortcut", &voice_set_cancel_shortcut},
    {"voice_set_tray", &voice_set_tray},
};

}  // namespace

bool invoke_handler(shell::Invoke call) {
  const std::string& name = call.command();
  if (name == "voice_platform") {
    voice_platform(call);
    return true;
  }
  if (name == "voice_main_shown") {
    voice_main_shown(call);
    return true;
  }
  if (name == "voice_set_keep_alive") {
    auto enabled = shell::arg_or_reject<bool>(call, "enabled");
    // Still true: the name was recognised, and the bad argument has already been answered.
    if (!enabled) return true;
    voice_set_keep_alive(call.app(), *enabled);
    call.resolve(nullptr);
    return true;
  }
  for (const auto& command : kTaskCommands) {
    if (name != command.name) continue;
    // The task decodes the call itself; nothing here looks into the payload.
    call.app().spawn([body = command.body, call = std::move(call)] { body(call); });
    // The call has been moved into the task, so the loop must not go on to read it or `name`.
    return true;
  }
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
        request_exit(window.app());
      }
    } else if (label == "mascot" || label == "assistant") {
      event.prevent_close();
      (void)window.hide();
      // Disarming waits for a lock that is held elsewhere during shortcut registration, so it gets
      // its own thread instead of blocking this handler.
      if (label == "assistant") spawn_cancel_disarm_thread(window.app());
    }
  } else if (event.kind() == shell::WindowEvent::Kind::Destroyed && label == "assistant") {
    // Covers an assistant destroyed without a close request. A second disarm does nothing, as the
    // first clears `registered`.
    spawn_cancel_disarm_thread(window.app());
  }
}

}  // namespace dornix::voice
