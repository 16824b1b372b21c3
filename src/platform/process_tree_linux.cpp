#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/keeper.hpp"
#include "platform/pidfd.hpp"
#include "platform/process_tree.hpp"

namespace dornix::platform {

namespace {

bool wait_readable(int fd, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool end_process_tree(const ChildIdentity& root, std::chrono::milliseconds wait_budget) {
  if (root.keeper_control >= 0) {
    // The keeper ends the tree and then itself; a keeper that has gone already had nothing
    // left to keep (or took it with it).
    const std::string_view word = keeper::kEnd;
    while (::send(root.keeper_control, word.data(), word.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {}
    return root.keeper_pidfd < 0 || wait_readable(root.keeper_pidfd, wait_budget);
  }
  // Without a keeper only what the child's pidfd reaches can be signalled safely.
  if (root.pidfd < 0) return false;
  if (root.own_process_group) sys_pidfd_send_signal(root.pidfd, SIGKILL, kPidfdSignalProcessGroup);
  sys_pidfd_send_signal(root.pidfd, SIGKILL, 0);
  return wait_readable(root.pidfd, wait_budget);
}

}  // namespace dornix::platform
