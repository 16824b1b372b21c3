#pragma once
// The application's command dispatcher and window-event handler.
#include "shell/core/handle.hpp"
#include "shell/core/invoke.hpp"

namespace dornix::voice {

// True when the call names one of the application's own commands.
bool invoke_handler(shell::Invoke call);

// Closing "main" quits unless keep-alive is on; the floating windows are only hidden.
void handle_window_event(const shell::Window& window, const shell::WindowEvent& event);

}  // namespace dornix::voice
