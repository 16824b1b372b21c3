#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/keeper.hpp"
#include "platform/pidfd.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_cgroup.hpp"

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

bool end_process_tree(const ChildHandle& child, std::chrono::milliseconds wait_budget) {
  const ChildIdentity root = child.identity();
  if (root.keeper_control >= 0) {
    // The keeper ends the tree and then itself, reporting the child's end on the way.
    const auto deadline = std::chrono::steady_clock::now() + wait_budget;
    const std::string_view word = keeper::kEnd;
    while (::send(root.keeper_control, word.data(), word.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {}
    const bool keeper_done = root.keeper_pidfd < 0 || wait_readable(root.keeper_pidfd, wait_budget);
    if (root.tree_cgroup < 0) return keeper_done;
    // What a keeper that was killed left behind, or what it did not end in time, is still in
    // the tree's cgroup.
    constexpr auto kAtLeast = std::chrono::milliseconds(500);
    return end_tree_cgroup(root.tree_cgroup, std::max(deadline, std::chrono::steady_clock::now() + kAtLeast)) &&
           keeper_done;
  }
  // Without a keeper only what the child's pidfd reaches can be signalled safely.
  if (root.pidfd < 0) return false;
  if (root.own_process_group) sys_pidfd_send_signal(root.pidfd, SIGKILL, kPidfdSignalProcessGroup);
  sys_pidfd_send_signal(root.pidfd, SIGKILL, 0);
  return wait_readable(root.pidfd, wait_budget);
}

}  // namespace dornix::platform
