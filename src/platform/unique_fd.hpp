#pragma once
// An owned POSIX file descriptor, closed when it goes out of scope (POSIX only). Header-only,
// so that the web extension uses it too.
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <unistd.h>

namespace dornix::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes `fd`. The descriptor is gone even when
  // close is interrupted, so it is never closed twice (that could hit one opened meanwhile);
  // errno is kept, so a caller can still report what failed before. A debug build stops on
  // EBADF: the descriptor was closed behind this owner's back, a double close somewhere.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old < 0) return;
    const int saved = errno;
    if (::close(old) != 0 && errno == EBADF) bad_close();
    errno = saved;
  }

 private:
  static void bad_close() {
#ifndef NDEBUG
    std::abort();
#endif
  }

  int fd_ = -1;
};

}  // namespace dornix::platform
