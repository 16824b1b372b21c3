#include <windows.h>

#include "app/failure_log_internal.hpp"

namespace dornix::app {

void append_line(const std::filesystem::path& path, const std::string& line) {
  // Append-only access: the system moves to the end for each write, as O_APPEND does.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace dornix::app
