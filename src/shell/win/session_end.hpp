#pragma once
// The end of the session: log-off, shut-down, or an installer's restart manager closing the
// program. The system asks every top-level window with WM_QUERYENDSESSION whether the session
// may end, then tells each with WM_ENDSESSION, and may end the process as soon as those have
// been answered; it sends WM_CLOSE to none of them. The window system's message-only windows hear
// neither message, so a hidden top-level window of its own answers them: it lets the session
// end and, when it does, starts the application's normal exit and serves the thread's messages
// until that exit has run its clean-up, within the few seconds Windows allows before it offers
// to end the program by force.
#include <functional>
#include <memory>

namespace dornix::shell::win {

class SessionEndWatch {
 public:
  virtual ~SessionEndWatch() = default;
};

// On the main thread, before its loop runs. `start_exit` asks the application for its normal
// exit (false when it no longer can); `exit_ran` tells when the exit's clean-up has run. Null
// when the system refuses the window.
std::unique_ptr<SessionEndWatch> watch_session_end(std::function<bool()> start_exit, std::function<bool()> exit_ran);

}  // namespace dornix::shell::win
