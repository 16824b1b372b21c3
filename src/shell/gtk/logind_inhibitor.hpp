#pragma once
// The system's sleep/idle inhibition. On Linux: a "block" inhibitor lock from logind on the
// system bus, held as the file descriptor that logind hands out and released by closing it.
// On Windows: the calling thread's execution state (ES_SYSTEM_REQUIRED | ES_CONTINUOUS).
#include <cstdint>
#include <string>

#include "shell/core/keep_awake_service.hpp"

namespace dornix::shell {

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
#ifdef _WIN32
  bool held_ = false;
  std::uint32_t previous_state_ = 0;
#else
  int fd_ = -1;
#endif
};

}  // namespace dornix::shell
