#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/failure_log_internal.hpp"
#include "platform/unique_fd.hpp"

namespace dornix::app {

// A write that stops part-way (a full disk) is undone, so the next record never joins a torn
// one: the writers hold the file's lock meanwhile, and a cut back to the size before the
// append removes only our own bytes.
void append_line(const std::filesystem::path& path, const std::string& line) {
  platform::UniqueFd owned;
  do {
    owned.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  } while (!owned && errno == EINTR);
  if (!owned) return;
  const int fd = owned.get();  // its close also ends the lock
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
}

}  // namespace dornix::app
