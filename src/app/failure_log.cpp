#include "app/failure_log.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

namespace dornix::app {

std::uint64_t epoch_millis(std::chrono::system_clock::time_point when) {
  const auto since = when - std::chrono::system_clock::time_point{};
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string format_startup_failure(const StartupFailure& record) {
  // std::map keeps the keys sorted, whatever order they are added in.
  nlohmann::json object(nlohmann::json::value_t::object);
  object["reason"] = record.reason;
  object["app_version"] = record.app_version;
  object["at"] = record.at;
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

namespace {

// The record and its line feed in one append, so that records of concurrent writers (other
// runs of the shell) never interleave inside a line. A write that stops part-way (a full
// disk) is undone, so the next record never joins a torn one: the writers hold the file's
// lock meanwhile, and a cut back to the size before the append removes only our own bytes.
void append_line(const std::filesystem::path& path, const std::string& line) {
#ifdef _WIN32
  // Append-only access: the system moves to the end for each write, as O_APPEND does.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
#else
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
  struct stat before {};
  const bool sized = ::fstat(fd, &before) == 0;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (left > 0 && left < line.size() && sized) {
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {}
  }
  ::close(fd);  // also ends the lock
#endif
}

}  // namespace

void record_startup_failure(const std::filesystem::path& data_dir, std::string_view reason,
                            std::string_view app_version) noexcept {
  try {
    // An unresolved (empty) folder would put the log in the working folder instead.
    if (data_dir.empty()) return;
    const std::uint64_t at = epoch_millis(std::chrono::system_clock::now());
    const std::string line = format_startup_failure({std::string(app_version), at, std::string(reason)});
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    append_line(data_dir / kStartupFailureFile, line);
  } catch (...) {
    // Never visible to the caller, whose own failure handling goes on.
  }
}

}  // namespace dornix::app
