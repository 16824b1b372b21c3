#include "platform/process_tree.hpp"

#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <sys/wait.h>
#include <unistd.h>
#include "platform/pidfd.hpp"

namespace dornix::platform {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "PID (COMM) STATE PPID PGRP SESSION ...": the name may hold blanks and parentheses, so the
  // fields start after the last ")".
  std::size_t open = text.find(" (");
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  if (!parse_number(text.substr(0, open), stat.pid)) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[2], stat.pgid) ||
      !parse_number(fields[3], stat.sid) || !parse_number(fields[19], stat.start_time)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

namespace {

std::vector<ProcStat> scan_processes() {
  std::vector<ProcStat> all;
  DIR* dir = ::opendir("/proc");
  if (!dir) return all;
  while (dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid == 0) continue;
    if (auto stat = read_proc_stat(pid)) all.push_back(*stat);
  }
  ::closedir(dir);
  return all;
}

// True when the environment the process started with holds NAME=TOKEN.
bool carries_token(std::uint32_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return false;
  std::string item;
  while (std::getline(in, item, '\0')) {
    if (item == entry) return true;
  }
  return false;
}

struct Member {
  int pidfd = -1;
  std::uint64_t start_time = 0;
};

}  // namespace

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool end_process_tree(const ChildIdentity& root, std::chrono::milliseconds wait_budget) {
  const auto deadline = std::chrono::steady_clock::now() + wait_budget;
  // Without pidfds no process other than the child could be signalled safely.
  if (root.pidfd < 0 || root.tree_token.empty()) return false;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string token_entry = std::string(kProcessTreeVariable) + "=" + root.tree_token;
  std::map<std::uint32_t, Member> members;

  // Finds the processes of the tree not met yet and sends them `sig`; false when there were none.
  // Members are found by their parent links from the child and from members already found, and
  // by the child's mark in their environment once they have been re-parented.
  auto sweep = [&](int sig) {
    const std::vector<ProcStat> all = scan_processes();
    std::multimap<std::uint32_t, const ProcStat*> children;
    for (const ProcStat& p : all) children.emplace(p.ppid, &p);
    std::set<std::uint32_t> seen{self, root.pid};
    std::vector<std::uint32_t> todo;
    std::vector<const ProcStat*> found;
    for (const ProcStat& p : all) {
      // A process id whose start time differs from the one recorded belongs to somebody else.
      if (p.pid == root.pid) {
        if (p.start_time == root.start_time) todo.push_back(p.pid);
        continue;
      }
      if (p.pid == self) continue;
      auto known = members.find(p.pid);
      if (known != members.end()) {
        if (known->second.start_time == p.start_time) {
          seen.insert(p.pid);
          todo.push_back(p.pid);
        }
        continue;
      }
      if (p.state != 'Z' && carries_token(p.pid, token_entry)) {
        seen.insert(p.pid);
        todo.push_back(p.pid);
        found.push_back(&p);
      }
    }
    while (!todo.empty()) {
      std::uint32_t parent = todo.back();
      todo.pop_back();
      auto [begin, end] = children.equal_range(parent);
      for (auto it = begin; it != end; ++it) {
        if (!seen.insert(it->second->pid).second) continue;
        found.push_back(it->second);
        todo.push_back(it->second->pid);
      }
    }
    bool any_new = false;
    for (const ProcStat* p : found) {
      int fd = sys_pidfd_open(static_cast<pid_t>(p->pid));
      if (fd < 0) continue;  // gone already
      // The pidfd now pins one process: make sure it is the one that was looked at.
      auto now = read_proc_stat(p->pid);
      if (!now || now->start_time != p->start_time) {
        ::close(fd);
        continue;
      }
      sys_pidfd_send_signal(fd, sig, 0);
      members[p->pid] = Member{fd, p->start_time};
      any_new = true;
    }
    return any_new;
  };

  // Freeze the tree first, so that nobody forks or leaves while it is being walked and the
  // parent links stay as they are; then kill everything found, and look again for processes
  // that were on their way out of a fork.
  // The group signal only where the child leads its own group: otherwise it is the shell's.
  if (root.own_process_group) sys_pidfd_send_signal(root.pidfd, SIGSTOP, kPidfdSignalProcessGroup);
  sys_pidfd_send_signal(root.pidfd, SIGSTOP, 0);
  for (int round = 0; round < 16 && sweep(SIGSTOP); ++round) {}
  if (root.own_process_group) sys_pidfd_send_signal(root.pidfd, SIGKILL, kPidfdSignalProcessGroup);
  sys_pidfd_send_signal(root.pidfd, SIGKILL, 0);
  for (auto& [pid, m] : members) sys_pidfd_send_signal(m.pidfd, SIGKILL, 0);
  for (int round = 0; round < 16 && sweep(SIGKILL); ++round) {}

  // Wait for every member, then reap those that ended as the shell's children (directly, or
  // re-parented to the shell as subreaper). The child is left to its reader.
  bool all_ended = true;
  std::vector<int> waiting;
  for (auto& [pid, m] : members) waiting.push_back(m.pidfd);
  waiting.push_back(root.pidfd);
  while (!waiting.empty()) {
    std::vector<pollfd> fds;
    for (int fd : waiting) fds.push_back({fd, POLLIN, 0});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      all_ended = false;
      break;
    }
    std::vector<int> still;
    for (const pollfd& p : fds) {
      if (p.revents == 0) still.push_back(p.fd);
    }
    waiting = std::move(still);
  }
  for (auto& [pid, m] : members) {
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m.pidfd), &info, WEXITED | WNOHANG);
    ::close(m.pidfd);
  }
  return all_ended;
}

}  // namespace dornix::platform
