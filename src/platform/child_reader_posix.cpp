#include "platform/child_reader_posix.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/process.hpp"

namespace dornix::platform::process_detail {

namespace {

// How long a reader waits for the tree of a keeper that was killed to go.
constexpr auto kOrphanedTreeBudget = std::chrono::seconds(5);

}  // namespace

std::optional<keeper::Message> receive_from_keeper(int control, UniqueFd* passed_fd, bool* again, int flags) {
  char buffer[64];
  iovec iov{buffer, sizeof buffer};
  alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ancillary;
  msg.msg_controllen = sizeof ancillary;
  if (passed_fd) passed_fd->reset();
  if (again) *again = false;
  ssize_t n;
  do {
    n = ::recvmsg(control, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && again && (errno == EAGAIN || errno == EWOULDBLOCK)) *again = true;
  if (n <= 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      UniqueFd received(fd);
      if (passed_fd && !*passed_fd) *passed_fd = std::move(received);
    }
  }
  return keeper::parse_message(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool send_to_keeper(int control, std::string_view word) {
  if (control < 0) return false;
  for (;;) {
    if (::send(control, word.data(), word.size(), MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void reap_keeper(pid_t pid, int pidfd) {
  siginfo_t info{};
  if (pidfd >= 0) {
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
      if (errno != EINTR) break;
    }
    return;
  }
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) break;
  }
}

ChildReader::ChildReader(pid_t pid, UniqueFd out_fd, UniqueFd err_fd, UniqueFd pidfd, std::shared_ptr<ReapState> reap,
                         std::shared_ptr<ChildEvents::Queue> queue, std::optional<KeeperLink> keeper,
                         std::shared_ptr<TreeCgroup> cgroup)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      reap_(std::move(reap)),
      queue_(queue),
      keeper_(std::move(keeper)),
      cgroup_(std::move(cgroup)),
      streams_{Stream{std::move(out_fd), LineSplitter(ChildEvent::Kind::Stdout, queue), "standard output"},
               Stream{std::move(err_fd), LineSplitter(ChildEvent::Kind::Stderr, queue), "standard error"}} {}

void ChildReader::run() {
  if (keeper_) {
    run_contained();
  } else {
    run_direct();
  }
}

void ChildReader::run_direct() {
  bool exited = false;
  for (;;) {
    const bool pipes_open = streams_[0].fd || streams_[1].fd;
    if (!pipes_open) {
      if (!exited) terminated(wait_for_end(false));
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int index[2] = {-1, -1};
    add_pipes(fds, n, index);
    int pid_index = -1;
    if (!exited && pidfd_) {
      pid_index = static_cast<int>(n);
      fds[n++] = {pidfd_.get(), POLLIN, 0};
    }
    // Without a pidfd the child's end is looked at every 100 ms.
    const int timeout = (!exited && !pidfd_) ? 100 : -1;
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      poll_failed();
      continue;
    }
    drain_ready(fds, index);
    if (!exited) {
      bool ended = pid_index >= 0 ? fds[pid_index].revents != 0 : has_ended();
      if (ended) {
        // What the child wrote before it ended is in the pipes already: hand it over first.
        for (Stream& s : streams_) drain(s);
        terminated(wait_for_end(true));
        exited = true;
      }
    }
  }
  queue_->close();
}

// The keeper reports the child's end; the keeper itself is reaped once it has ended, which
// is when nothing of the child's tree is left, or when it was killed. Until then its socket
// stays open here, so the keeper goes on guarding the tree after the handle has gone. A
// keeper that ends before the child's end was reported leaves the child unwatched: its end
// is reported then, what is left of the tree in its cgroup is ended, and the pipes are
// still read for whatever comes through them.
void ChildReader::run_contained() {
  bool exited = false;
  bool keeper_ended = false;
  for (;;) {
    const bool pipes_open = streams_[0].fd || streams_[1].fd;
    if (!pipes_open && exited) break;
    pollfd fds[4];
    nfds_t n = 0;
    int index[2] = {-1, -1};
    add_pipes(fds, n, index);
    int control_index = -1;
    int keeper_index = -1;
    if (!exited && keeper_->control) {
      control_index = static_cast<int>(n);
      fds[n++] = {keeper_->control.get(), POLLIN, 0};
    }
    if (!keeper_ended && keeper_->pidfd) {
      keeper_index = static_cast<int>(n);
      fds[n++] = {keeper_->pidfd.get(), POLLIN, 0};
    }
    if (n == 0) {
      // Neither socket nor pidfd left to tell the end: it cannot be observed.
      for (Stream& s : streams_) drain(s);
      terminated(std::nullopt);
      exited = true;
      continue;
    }
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      poll_failed();
      continue;
    }
    drain_ready(fds, index);
    if (control_index >= 0 && fds[control_index].revents != 0) {
      if (take_keeper_report()) exited = true;
    }
    if (keeper_index >= 0 && fds[keeper_index].revents != 0) {
      keeper_ended = true;
      // A report sent just before the keeper ended is still in the socket.
      if (!exited && take_keeper_report()) exited = true;
      if (!exited) {
        for (Stream& s : streams_) drain(s);
        terminated(std::nullopt);
        exited = true;
      }
      // Not left a zombie for as long as the pipes stay open.
      reap_keeper(keeper_->pid, keeper_->pidfd.get());
      // The child counts as ended now, so nothing of its tree may run on: a killed keeper
      // left it in the cgroup, which still holds all of it.
      if (cgroup_) (void)end_tree_cgroup(cgroup_->dir_fd(), std::chrono::steady_clock::now() + kOrphanedTreeBudget);
    }
  }
  queue_->close();
  if (!keeper_ended) reap_keeper(keeper_->pid, keeper_->pidfd.get());
  // The tree is done with its cgroup unless its keeper was killed; an empty one goes now.
  cgroup_.reset();
}

// Handles what waits on the keeper's socket; true once the child's end was reported (or the
// socket has closed, after which nothing more can be learnt).
bool ChildReader::take_keeper_report() {
  for (;;) {
    bool again = false;
    auto message = receive_from_keeper(keeper_->control.get(), nullptr, &again, MSG_DONTWAIT);
    if (again) return false;
    if (!message) {
      keeper_->control.reset();
      for (Stream& s : streams_) drain(s);
      terminated(std::nullopt);
      return true;
    }
    if (!message->number) continue;
    const int value = static_cast<int>(*message->number);
    if (message->word == keeper::kExited || message->word == keeper::kSignaled) {
      for (Stream& s : streams_) drain(s);
      ChildEvent event;
      event.kind = ChildEvent::Kind::Terminated;
      if (message->word == keeper::kExited) {
        event.code = value;
      } else {
        event.signal = value;
      }
      queue_->push(std::move(event));
      return true;
    }
  }
}

void ChildReader::add_pipes(pollfd* fds, nfds_t& n, int index[2]) {
  for (int i = 0; i < 2; ++i) {
    if (streams_[i].fd) {
      index[i] = static_cast<int>(n);
      fds[n++] = {streams_[i].fd.get(), POLLIN, 0};
    }
  }
}

void ChildReader::drain_ready(const pollfd* fds, const int index[2]) {
  for (int i = 0; i < 2; ++i) {
    if (index[i] >= 0 && fds[index[i]].revents != 0) drain(streams_[i]);
  }
}

void ChildReader::poll_failed() {
  queue_->push(error_event("failed to wait for the child's output: " + os_error_text(errno)));
  for (Stream& s : streams_) finish(s);
}

void ChildReader::drain(Stream& s) {
  if (!s.fd) return;
  std::uint8_t buffer[16384];
  for (int rounds = 0; rounds < 64; ++rounds) {
    ssize_t n = ::read(s.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      s.lines.feed(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      finish(s);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    queue_->push(error_event(std::string("failed to read the child's ") + s.name + ": " + os_error_text(errno)));
    finish(s);
    return;
  }
}

void ChildReader::finish(Stream& s) {
  if (!s.fd) return;
  s.lines.finish();
  s.fd.reset();
}

// Without a pidfd: has the child ended? (Looked at without reaping it.)
bool ChildReader::has_ended() {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // someone else reaped it: nothing more to wait for
  }
  return info.si_pid != 0;
}

// Reaps the child, waiting for its end when `known_ended` is false.
std::optional<siginfo_t> ChildReader::wait_for_end(bool known_ended) {
  siginfo_t info{};
  if (pidfd_) {
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) return info;
      if (errno == EINTR) continue;
      if (errno != EINVAL) return std::nullopt;
      break;  // a kernel without waitid on pidfds: by process id, below
    }
  }
  if (!known_ended || !pidfd_) {
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return std::nullopt;
    }
  }
  // The zombie holds the process id until this reap, so a kill under the same lock is safe.
  std::lock_guard lock(reap_->mutex);
  reap_->reaped = true;
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) return info;
    if (errno != EINTR) return std::nullopt;
  }
}

void ChildReader::terminated(const std::optional<siginfo_t>& info) {
  ChildEvent event;
  event.kind = ChildEvent::Kind::Terminated;
  if (info && info->si_pid != 0) {
    if (info->si_code == CLD_EXITED) {
      event.code = info->si_status;
    } else if (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED) {
      event.signal = info->si_status;
    }
  }
  queue_->push(std::move(event));
}

}  // namespace dornix::platform::process_detail
