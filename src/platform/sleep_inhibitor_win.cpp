#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "platform/sleep_inhibitor.hpp"

namespace dornix::platform {

namespace {

// The calling thread's execution state: ES_SYSTEM_REQUIRED keeps the system from sleeping on
// idle and leaves a sleep the user asks for alone.
class ExecutionStateInhibitor final : public SleepInhibitor {
 public:
  ExecutionStateInhibitor() = default;
  ~ExecutionStateInhibitor() override { release(); }
  bool hold(std::string* error_text) override;
  void release() override;
  bool held() const override;

 private:
  bool held_ = false;
  std::uint32_t previous_state_ = 0;
};

}  // namespace

namespace {

// The system's message for an HRESULT, then " (0xXXXXXXXX)"; the code alone without one.
std::string hresult_text(std::uint32_t hresult) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
  wchar_t* buffer = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hresult), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    while (length > 0 && (buffer[length - 1] == L'\t' || buffer[length - 1] == L'\n' || buffer[length - 1] == L'\v' ||
                          buffer[length - 1] == L'\f' || buffer[length - 1] == L'\r' || buffer[length - 1] == L' ')) {
      --length;
    }
    // Ill-formed UTF-16 becomes U+FFFD rather than failing the conversion.
    if (length > 0) message = base::narrow(std::wstring_view(buffer, length));
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

std::uint32_t hresult_from_win32(DWORD error) {
  if (static_cast<std::int32_t>(error) <= 0) return error;
  return (error & 0x0000FFFFu) | 0x80070000u;
}

}  // namespace

bool ExecutionStateInhibitor::hold(std::string* error_text) {
  if (held_) return true;
  EXECUTION_STATE previous = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  if (previous == 0) {
    std::uint32_t hresult = hresult_from_win32(GetLastError());
    if (error_text) *error_text = hresult_text(hresult);
    return false;
  }
  previous_state_ = previous;
  held_ = true;
  return true;
}

void ExecutionStateInhibitor::release() {
  if (!held_) return;
  held_ = false;
  SetThreadExecutionState(static_cast<EXECUTION_STATE>(previous_state_));
}

bool ExecutionStateInhibitor::held() const { return held_; }

std::unique_ptr<SleepInhibitor> make_system_sleep_inhibitor(std::string, std::string) {
  return std::make_unique<ExecutionStateInhibitor>();
}

}  // namespace dornix::platform
