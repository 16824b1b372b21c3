#include <windows.h>

#include "app/failure_log_internal.hpp"

namespace dornix::app {

void append_line(const std::filesystem::path& path, const std::string& line) {
  // Append-only access: the system moves to the end for each write, as O_APPEND does.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // A write that takes less than it was given goes on with the rest; an error or a write that
  // takes nothing ends it.
  std::size_t done = 0;
  while (done < line.size()) {
    DWORD written = 0;
    if (!WriteFile(file, line.data() + done, static_cast<DWORD>(line.size() - done), &written, nullptr) || written == 0)
      break;
    done += written;
  }
  CloseHandle(file);
}

}  // namespace dornix::app
