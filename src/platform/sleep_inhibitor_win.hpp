#pragma once
// The calling thread's execution state: ES_CONTINUOUS | ES_SYSTEM_REQUIRED keeps the system
// from sleeping while idle, and handing back the previous state ends the hold. Every call must
// come from one thread, since the state belongs to the thread that set it.
#include <cstdint>
#include <string>

#include "platform/sleep_inhibitor.hpp"

namespace dornix::platform {

class ExecutionStateInhibitor final : public SleepInhibitor {
 public:
  // The system call, replaceable so a test can see the flags and make it refuse.
  using SetStateFn = std::uint32_t (*)(std::uint32_t flags);
  ExecutionStateInhibitor();
  explicit ExecutionStateInhibitor(SetStateFn set_state);
  ~ExecutionStateInhibitor() override;
  ExecutionStateInhibitor(const ExecutionStateInhibitor&) = delete;
  ExecutionStateInhibitor& operator=(const ExecutionStateInhibitor&) = delete;

  // A refusal gives the system's message for the HRESULT and " (0xXXXXXXXX)", or the code alone.
  base::Expected<void> hold() override;
  void release() override;
  bool held() const override { return held_; }

  static constexpr std::uint32_t kHoldFlags = 0x80000001;  // ES_CONTINUOUS | ES_SYSTEM_REQUIRED

 private:
  SetStateFn set_state_;
  bool held_ = false;
  std::uint32_t previous_state_ = 0;
};

// HRESULT_FROM_WIN32, and its text as a refused hold reports it.
std::uint32_t hresult_from_win32(std::uint32_t error);
std::string hresult_text(std::uint32_t hresult);

}  // namespace dornix::platform
