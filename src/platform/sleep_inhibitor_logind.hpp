#pragma once
// The system's idle-sleep inhibition on Linux; a suspend that the user asks for is never
// blocked. logind's "idle" lock in block mode on the system bus, held as the file descriptor
// that logind hands out and released by closing it, and, where the desktop offers one, the
// session's idle inhibitor on the session bus.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sleep_inhibitor.hpp"

namespace dornix::platform {

class LogindInhibitor final : public SleepInhibitor {
 public:
  // `who` and `why` are what the system shows about the hold.
  LogindInhibitor(std::string who, std::string why);
  ~LogindInhibitor() override;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

  bool hold(std::string* error_text) override;
  void release() override;
  bool held() const override;

 private:
  std::string who_;
  std::string why_;

  void hold_session_idle();

  int fd_ = -1;
  void* session_bus_ = nullptr;  // a GDBusConnection, open while the session's inhibitor holds
  std::ptrdiff_t session_service_ = 0;
  std::uint32_t session_cookie_ = 0;
};

}  // namespace dornix::platform
