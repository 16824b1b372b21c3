#include <windows.h>

#include <string>

#include "platform/process_tree.hpp"

namespace dornix::platform {

std::optional<ProcStat> read_proc_stat(std::uint32_t) { return std::nullopt; }

bool become_child_subreaper() { return false; }

// "taskkill /PID n /T /F" with the shell's own streams, waited for without a time limit; its
// outcome is not looked at.
bool end_process_tree(const ChildIdentity& root, std::chrono::milliseconds) {
  std::wstring line = L"taskkill /PID " + std::to_wstring(root.pid) + L" /T /F";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, kCreateUnicodeEnvironment, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace dornix::platform
