#include <windows.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/command_line.hpp"
#include "platform/win_error.hpp"
#include "update/restart_internal.hpp"

namespace dornix::update {

// Windows cannot replace a process's image, so the new shell is started once this one's exit
// clean-up (its single-instance guard among it) has run.
void start_new_version(const std::filesystem::path& executable, std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) platform::append_quoted(line, base::widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    base::log("updater", "cannot start the new version: " + platform::system_message(GetLastError()));
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace dornix::update
