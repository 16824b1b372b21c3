#pragma once
// Process file descriptors (Linux): a handle on one process that a reused process id can never hit.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace dornix::platform {

inline constexpr unsigned kPidfdSignalProcessGroup = 4;  // PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9

inline int sys_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

inline int sys_pidfd_send_signal(int pidfd, int sig, unsigned flags = 0) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
#else
  (void)pidfd;
  (void)sig;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace dornix::platform
