#pragma once
// Keeps the computer from suspending on Linux, and nothing more: the screen still blanks and
// locks. logind's "sleep" lock in block mode on the system bus, held as the file descriptor
// that logind hands out and released by closing it, and, where the session offers one, the
// desktop's own suspend inhibitor on the session bus (GNOME's session manager with its
// suspend flag, the freedesktop power manager unless it is Xfce's, or the desktop portal),
// held on a connection of its own so that it ends with the process.
#include <cstdint>
#include <string>

#include "platform/sleep_inhibitor.hpp"
#include "platform/unique_fd.hpp"

namespace dornix::platform {

class LogindInhibitor final : public SleepInhibitor {
 public:
  // `who` and `why` are what the system shows about the hold.
  LogindInhibitor(std::string who, std::string why);
  ~LogindInhibitor() override;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

  base::Expected<void> hold() override;
  void release() override;
  bool held() const override;

 private:
  // The session's suspend inhibitors, tried in this order; the first that answers is held.
  enum class SessionService { GnomeSession, PowerManagement, Portal };

  std::string who_;
  std::string why_;

  void hold_session_suspend();
  void release_session_suspend();

  UniqueFd fd_;                  // logind's lock, released by closing it
  void* session_bus_ = nullptr;  // a GDBusConnection, open while the session's inhibitor holds
  SessionService session_service_ = SessionService::GnomeSession;
  std::uint32_t session_cookie_ = 0;
  std::string portal_request_;  // the portal's request object, closed to end its inhibitor
};

}  // namespace dornix::platform
