#pragma once
// A cgroup of the user's own for one contained process tree (Linux, cgroup v2). A process in
// it cannot leave it by changing its session, group, parent or environment, nor by losing the
// keeper above it, and writing cgroup.kill ends every process in it at once, so the tree can
// still be ended when its keeper has gone.
//
// It is made below the shell's own cgroup, which works where that cgroup is the user's (an
// application scope of the user's service manager, a container of one's own); elsewhere
// there is none and the keeper alone holds the tree.
//
// The shell holds a lock on the cgroup's folder for as long as the object lives, which goes
// when the shell ends however it ends. Every PID namespace sees that lock alike, so a start in
// a sandbox and one outside it never take each other's running trees for orphans.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"

namespace dornix::platform {

class TreeCgroup {
 public:
  // A new, empty cgroup below the shell's own, locked, or nothing where none can be made. The
  // first call ends what is left in the cgroups of shells that have ended (a tree whose keeper
  // and shell were both killed) and removes those cgroups (end_orphaned_tree_cgroups).
  static std::unique_ptr<TreeCgroup> create();

  // Removes the cgroup when it is empty; one that still holds processes stays.
  ~TreeCgroup();
  TreeCgroup(const TreeCgroup&) = delete;
  TreeCgroup& operator=(const TreeCgroup&) = delete;

  // The folder, for end_tree_cgroup.
  int dir_fd() const { return dir_fd_.get(); }
  // Its cgroup.procs opened for writing, so that a process can move itself in (its own
  // process id written there); -1 when it cannot be opened.
  int open_procs() const;
  // True when `pid` is in it now.
  bool holds(pid_t pid) const;

 private:
  TreeCgroup(UniqueFd parent_fd, std::string name, UniqueFd dir_fd);

  UniqueFd parent_fd_;
  std::string name_;
  UniqueFd dir_fd_;
};

// Ends what is left in each tree cgroup in the folder `parent_fd` whose lock no one holds, and
// removes those cgroups. Cgroups named by an older scheme carry no lock and are left alone.
void end_orphaned_tree_cgroups(int parent_fd);

// Ends every process in the cgroup of folder `dir_fd` (through cgroup.kill, or where the
// kernel has none by killing each member in turn) and waits until it is empty or the
// deadline has passed; true when it is empty.
bool end_tree_cgroup(int dir_fd, std::chrono::steady_clock::time_point deadline);
// The wait of end_tree_cgroup on the cgroup's opened cgroup.events: true once the cgroup is
// empty or has been removed, false when the deadline passed first or the file cannot be read.
// `each_round` runs between the reads.
bool wait_tree_cgroup_empty(int events_fd, std::chrono::steady_clock::time_point deadline,
                            const std::function<void()>& each_round = {});
// One round of the fallback: SIGKILL to each process that the cgroup's process list names,
// through a pidfd, so that an id reused elsewhere is never hit. False when the list cannot be
// read.
bool kill_tree_cgroup_members(int dir_fd);

}  // namespace dornix::platform
