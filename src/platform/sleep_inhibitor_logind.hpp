#pragma once
// The system's sleep/idle inhibition on Linux: a "block" inhibitor lock from logind on the
// system bus, held as the file descriptor that logind hands out and released by closing it.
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
  int fd_ = -1;
};

}  // namespace dornix::platform
