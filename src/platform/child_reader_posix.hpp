#pragma once
// The reader of one child on Linux and the shell's side of a keeper's socket, which the spawn
// (process_posix.cpp) uses too. Only those two files include it.
#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/keeper.hpp"
#include "platform/process_internal.hpp"
#include "platform/tree_cgroup.hpp"
#include "platform/unique_fd.hpp"

namespace dornix::platform::process_detail {

// Shared by the handle and the reader where no pidfd exists: a process id is only signalled
// while its zombie is known not to have been reaped.
struct ReapState {
  std::mutex mutex;
  bool reaped = false;
};

// The keeper of a contained child, as its reader sees it.
struct KeeperLink {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd control;
};

// One message from the keeper, with a descriptor that came along (or -1). Nothing when the
// socket has closed or failed; `again` is set when no message was waiting.
std::optional<keeper::Message> receive_from_keeper(int control, UniqueFd* passed_fd, bool* again, int flags);
bool send_to_keeper(int control, std::string_view word);
// Reaps the keeper once it has ended.
void reap_keeper(pid_t pid, int pidfd);

// The reader of one child: both pipes and the child's end, on one thread. For a contained
// child the end comes from its keeper, which is the child's parent.
class ChildReader {
 public:
  ChildReader(pid_t pid, UniqueFd out_fd, UniqueFd err_fd, UniqueFd pidfd, std::shared_ptr<ReapState> reap,
              std::shared_ptr<ChildEvents::Queue> queue, std::optional<KeeperLink> keeper,
              std::shared_ptr<TreeCgroup> cgroup);

  // Returns once both pipes and the child have ended, the queue closed.
  void run();

 private:
  struct Stream {
    UniqueFd fd;
    LineSplitter lines;
    const char* name;
  };

  void run_direct();
  void run_contained();
  bool take_keeper_report();
  void add_pipes(pollfd* fds, nfds_t& n, int index[2]);
  void drain_ready(const pollfd* fds, const int index[2]);
  void poll_failed();
  void drain(Stream& s);
  void finish(Stream& s);
  bool has_ended();
  std::optional<siginfo_t> wait_for_end(bool known_ended);
  void terminated(const std::optional<siginfo_t>& info);

  pid_t pid_;
  UniqueFd pidfd_;
  std::shared_ptr<ReapState> reap_;
  std::shared_ptr<ChildEvents::Queue> queue_;
  std::optional<KeeperLink> keeper_;
  std::shared_ptr<TreeCgroup> cgroup_;
  Stream streams_[2];
};

}  // namespace dornix::platform::process_detail
