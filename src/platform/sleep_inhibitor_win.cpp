/*
 * Keeps the system awake by swapping the execution state of the calling thread. hold() stores the
 * state that the call returns and release(), which the destructor also runs, hands it back; held_
 * pairs the two. A refused hold turns the thread's last error into an HRESULT and its text.
 */
#include <windows.h>

#include <cstdio>
#include <memory>

#include "base/utf8.hpp"
#include "platform/sleep_inhibitor_win.hpp"
#include "platform/win_error.hpp"

namespace dornix::platform {

namespace {

std::uint32_t system_set_state(std::uint32_t flags) {
  return SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags));
}

}  // namespace

std::uint32_t hresult_from_win32(std::uint32_t error) {
  // Zero and values negative as signed, which are HRESULTs already, pass unchanged; 5 becomes
  // 0x80070005.
  if (static_cast<std::int32_t>(error) <= 0) return error;
  return (error & 0x0000FFFFu) | 0x80070000u;
}

std::string hresult_text(std::uint32_t hresult) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
  std::string message = system_message(hresult);
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

ExecutionStateInhibitor::ExecutionStateInhibitor() : set_state_(&system_set_state) {}
ExecutionStateInhibitor::ExecutionStateInhibitor(SetStateFn set_state) : set_state_(set_state) {}
ExecutionStateInhibitor::~ExecutionStateInhibitor() { release(); }

base::Expected<void> ExecutionStateInhibitor::hold() {
  // A second call would store the hold's own flags as the previous state, and release() would then
  // restore those.
  if (held_) return {};
  // Keeps a stale code of an earlier call out of the error text.
  SetLastError(0);
  std::uint32_t previous = set_state_(kHoldFlags);
  if (previous == 0) return base::Error{hresult_text(hresult_from_win32(GetLastError()))};
  previous_state_ = previous;
  held_ = true;
  return {};
}

void ExecutionStateInhibitor::release() {
  if (!held_) return;
  held_ = false;
  set_state_(previous_state_);
}

// The system shows nothing about a thread's execution state: `who` and `why` are not used.
std::unique_ptr<SleepInhibitor> make_system_sleep_inhibitor(std::string, std::string) {
  return std::make_unique<ExecutionStateInhibitor>();
}

}  // namespace dornix::platform
