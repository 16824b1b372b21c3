#include "platform/process.hpp"
#include "platform/process_internal.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/thread.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_cgroup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <sys/wait.h>
#include <unistd.h>
#include "platform/keeper.hpp"
#include "platform/pidfd.hpp"

extern char** environ;

namespace dornix::platform {

namespace fs = std::filesystem;
using process_detail::error_event;
using process_detail::LineSplitter;

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  std::string text = strerror_r(error_number, buffer, sizeof buffer);
  return text + " (os error " + std::to_string(error_number) + ")";
}

std::optional<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

fs::path sidecar_program_path(std::string_view name) {
  std::optional<fs::path> exe = current_exe_path();
  if (!exe) {
    std::error_code ec;
    (void)fs::read_symlink("/proc/self/exe", ec);
    throw ProcessError("failed to read the path of the executable: " + os_error_text(ec.value()));
  }
  return sidecar_path_for(*exe, name);
}

// =============================================================================================
// Linux

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps pipe ends clear of 0, 1 and 2, where a dup2 onto itself in the child would keep the
// close-on-exec mark and lose the descriptor.
int above_std_fds(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_std_fds(fds[0]);
  fds[1] = above_std_fds(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

// The write end of the child's standard input. One writer at a time; close() from any thread
// wakes a writer that waits for room in the pipe and then closes the descriptor once it left.
class StdinPipe {
 public:
  StdinPipe(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~StdinPipe() { close(); }

  bool write_all(std::span<const std::uint8_t> bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::lock_guard writer(write_mutex_);
    if (closed_.load()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int timeout = -1;
        if (deadline) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) return false;
          timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0 || closed_.load()) return false;
        continue;  // room, a timeout slice, or the reader gone: the next write tells
      }
      return false;  // EPIPE: the child's end is closed; or a write that accepted nothing
    }
    return true;
  }

  void close() {
    if (closed_.exchange(true)) return;
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
    std::lock_guard writer(write_mutex_);
    close_fd(fd_);
    close_fd(wake_);
  }

 private:
  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
};

// Shared by the handle and the reader where no pidfd exists: a process id is only signalled
// while its zombie is known not to have been reaped.
struct ReapState {
  std::mutex mutex;
  bool reaped = false;
};

}  // namespace

struct ChildHandle::Impl {
  std::uint32_t pid = 0;
  int pidfd = -1;
  std::uint64_t start_time = 0;
  bool own_group = false;
  std::shared_ptr<ReapState> reap;
  StdinPipe stdin_pipe;
  std::atomic<bool> spent{false};
  // A contained tree: the keeper's socket and pidfd (the reader holds copies of its own), and
  // the tree's own cgroup where one could be made.
  int keeper_control = -1;
  int keeper_pidfd = -1;
  std::shared_ptr<TreeCgroup> cgroup;  // shared with the reader: the last one removes it

  Impl(int stdin_fd, int wake_fd) : stdin_pipe(stdin_fd, wake_fd) {}
  ~Impl() {
    close_fd(pidfd);
    close_fd(keeper_control);
    close_fd(keeper_pidfd);
  }
};

namespace {

// The keeper of a contained child, as its reader sees it.
struct KeeperLink {
  pid_t pid = -1;
  int pidfd = -1;
  int control = -1;
};

// One message from the keeper, with a descriptor that came along (or -1). Nothing when the
// socket has closed or failed; `again` is set when no message was waiting.
std::optional<keeper::Message> receive_from_keeper(int control, int* passed_fd, bool* again, int flags) {
  char buffer[64];
  iovec iov{buffer, sizeof buffer};
  alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ancillary;
  msg.msg_controllen = sizeof ancillary;
  if (passed_fd) *passed_fd = -1;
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
      if (passed_fd && *passed_fd < 0) {
        *passed_fd = fd;
      } else {
        ::close(fd);
      }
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

// Reaps the keeper once it has ended.
void reap_keeper(const KeeperLink& keeper) {
  siginfo_t info{};
  if (keeper.pidfd >= 0) {
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper.pidfd), &info, WEXITED) != 0) {
      if (errno != EINTR) break;
    }
    return;
  }
  while (::waitid(P_PID, static_cast<id_t>(keeper.pid), &info, WEXITED) != 0) {
    if (errno != EINTR) break;
  }
}

// The reader of one child: both pipes and the child's end, on one thread. For a contained
// child the end comes from its keeper, which is the child's parent.
class ChildReader {
 public:
  ChildReader(pid_t pid, int out_fd, int err_fd, int pidfd, std::shared_ptr<ReapState> reap,
              std::shared_ptr<ChildEvents::Queue> queue, std::optional<KeeperLink> keeper = std::nullopt,
              std::shared_ptr<TreeCgroup> cgroup = nullptr)
      : pid_(pid),
        pidfd_(pidfd),
        reap_(std::move(reap)),
        queue_(queue),
        keeper_(keeper),
        cgroup_(std::move(cgroup)),
        streams_{Stream{out_fd, LineSplitter(ChildEvent::Kind::Stdout, queue), "standard output"},
                 Stream{err_fd, LineSplitter(ChildEvent::Kind::Stderr, queue), "standard error"}} {}
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;
  ~ChildReader() {
    for (Stream& s : streams_) close_fd(s.fd);
    close_fd(pidfd_);
    if (keeper_) {
      close_fd(keeper_->control);
      close_fd(keeper_->pidfd);
    }
  }

  void run() {
    if (keeper_) {
      run_contained();
    } else {
      run_direct();
    }
  }

 private:
  struct Stream {
    int fd;
    LineSplitter lines;
    const char* name;
  };

  void run_direct() {
    bool exited = false;
    for (;;) {
      const bool pipes_open = streams_[0].fd >= 0 || streams_[1].fd >= 0;
      if (!pipes_open) {
        if (!exited) terminated(wait_for_end(false));
        break;
      }
      pollfd fds[3];
      nfds_t n = 0;
      int index[2] = {-1, -1};
      add_pipes(fds, n, index);
      int pid_index = -1;
      if (!exited && pidfd_ >= 0) {
        pid_index = static_cast<int>(n);
        fds[n++] = {pidfd_, POLLIN, 0};
      }
      // Without a pidfd the child's end is looked at every 100 ms.
      const int timeout = (!exited && pidfd_ < 0) ? 100 : -1;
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
  // is reported then, and the pipes are still read for whatever comes through them.
  void run_contained() {
    bool exited = false;
    bool keeper_ended = false;
    for (;;) {
      const bool pipes_open = streams_[0].fd >= 0 || streams_[1].fd >= 0;
      if (!pipes_open && exited) break;
      pollfd fds[4];
      nfds_t n = 0;
      int index[2] = {-1, -1};
      add_pipes(fds, n, index);
      int control_index = -1;
      int keeper_index = -1;
      if (!exited && keeper_->control >= 0) {
        control_index = static_cast<int>(n);
        fds[n++] = {keeper_->control, POLLIN, 0};
      }
      if (!keeper_ended && keeper_->pidfd >= 0) {
        keeper_index = static_cast<int>(n);
        fds[n++] = {keeper_->pidfd, POLLIN, 0};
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
        reap_keeper(*keeper_);
      }
    }
    queue_->close();
    if (!keeper_ended) reap_keeper(*keeper_);
    // The tree is done with its cgroup unless its keeper was killed; an empty one goes now.
    cgroup_.reset();
  }

  // Handles what waits on the keeper's socket; true once the child's end was reported (or the
  // socket has closed, after which nothing more can be learnt).
  bool take_keeper_report() {
    for (;;) {
      bool again = false;
      auto message = receive_from_keeper(keeper_->control, nullptr, &again, MSG_DONTWAIT);
      if (again) return false;
      if (!message) {
        close_fd(keeper_->control);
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

  void add_pipes(pollfd* fds, nfds_t& n, int index[2]) {
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].fd >= 0) {
        index[i] = static_cast<int>(n);
        fds[n++] = {streams_[i].fd, POLLIN, 0};
      }
    }
  }

  void drain_ready(const pollfd* fds, const int index[2]) {
    for (int i = 0; i < 2; ++i) {
      if (index[i] >= 0 && fds[index[i]].revents != 0) drain(streams_[i]);
    }
  }

  void poll_failed() {
    queue_->push(error_event("failed to wait for the child's output: " + os_error_text(errno)));
    for (Stream& s : streams_) finish(s);
  }
  void drain(Stream& s) {
    if (s.fd < 0) return;
    std::uint8_t buffer[16384];
    for (int rounds = 0; rounds < 64; ++rounds) {
      ssize_t n = ::read(s.fd, buffer, sizeof buffer);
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

  void finish(Stream& s) {
    if (s.fd < 0) return;
    s.lines.finish();
    close_fd(s.fd);
  }

  // Without a pidfd: has the child ended? (Looked at without reaping it.)
  bool has_ended() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;  // someone else reaped it: nothing more to wait for
    }
    return info.si_pid != 0;
  }

  // Reaps the child, waiting for its end when `known_ended` is false.
  std::optional<siginfo_t> wait_for_end(bool known_ended) {
    siginfo_t info{};
    if (pidfd_ >= 0) {
      for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) return info;
        if (errno == EINTR) continue;
        if (errno != EINVAL) return std::nullopt;
        break;  // a kernel without waitid on pidfds: by process id, below
      }
    }
    if (!known_ended || pidfd_ < 0) {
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

  void terminated(const std::optional<siginfo_t>& info) {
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

  pid_t pid_;
  int pidfd_;
  std::shared_ptr<ReapState> reap_;
  std::shared_ptr<ChildEvents::Queue> queue_;
  std::optional<KeeperLink> keeper_;
  std::shared_ptr<TreeCgroup> cgroup_;
  Stream streams_[2];
};

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

SpawnedChild spawn_command(Command command) {
  ignore_sigpipe();
  process_detail::check_command(command);
  const std::string shown = command.program.string();
  auto fail = [&](int error_number) -> ProcessError {
    return ProcessError("failed to spawn " + shown + ": " + os_error_text(error_number));
  };
  const bool contain = command.contain_tree;

  // A program with a folder is resolved against the shell's working folder, not the child's.
  const bool search_path = command.program.native().find('/') == std::string::npos;
  std::string program = command.program.native();
  if (!search_path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(command.program, ec);
    if (!ec) program = absolute.native();
  }

  // A contained child is started by its keeper: "dornix-keeper PARENT CGROUP FOLDER PROGRAM
  // ARGV0 ARGS...", in a cgroup of its own where one can be made.
  std::string spawn_path = program;
  std::vector<std::string> argv_text;
  std::shared_ptr<TreeCgroup> cgroup;
  int cgroup_procs = -1;
  if (contain) {
    fs::path keeper_path;
    try {
      keeper_path = sidecar_program_path(keeper::kProgram);
    } catch (const ProcessError& e) {
      throw ProcessError("failed to spawn " + shown + ": " + e.what());
    }
    cgroup = TreeCgroup::create();
    if (cgroup) {
      // Above the descriptors it is handed on as, so that dup2 moves it there.
      const int procs = cgroup->open_procs();
      if (procs >= 0) {
        cgroup_procs = ::fcntl(procs, F_DUPFD_CLOEXEC, keeper::kCgroupFd + 1);
        ::close(procs);
      }
      if (cgroup_procs < 0) cgroup.reset();
    }
    spawn_path = keeper_path.native();
    argv_text = {keeper_path.native(), std::to_string(::getpid()),
                 cgroup ? std::to_string(keeper::kCgroupFd) : std::string(keeper::kNoCgroup),
                 command.cwd ? command.cwd->native() : "", program};
  }
  argv_text.push_back(command.program.native());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env_text = process_detail::merge_environment(std::move(inherited), command.env, false);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, control[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, control}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(cgroup_procs);
  };
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    int e = errno;
    close_all();
    throw fail(e);
  }
  if (contain) {
    // The keeper's end goes above the descriptors it is handed on as, so that dup2 moves it there.
    int moved = -1;
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 ||
        (moved = ::fcntl(control[1], F_DUPFD_CLOEXEC, keeper::kCgroupFd + 1)) < 0) {
      int e = errno;
      close_all();
      throw fail(e);
    }
    ::close(control[1]);
    control[1] = moved;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close_all();
    throw fail(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (contain) posix_spawn_file_actions_adddup2(&actions, control[1], keeper::kControlFd);
  if (cgroup_procs >= 0) posix_spawn_file_actions_adddup2(&actions, cgroup_procs, keeper::kCgroupFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that other code opened without close-on-exec stay with the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, contain ? keeper::kCgroupFd + 1 : 3);
#endif
  std::string cwd;
  // A keeper starts its child in the folder itself, so that the child's errors stay its own.
  if (command.cwd && !contain) {
    cwd = command.cwd->native();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The shell ignores SIGPIPE for itself; the child gets the usual behaviour back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const bool search = search_path && !contain;
  int rc = search ? ::posix_spawnp(&pid, spawn_path.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, spawn_path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(control[1]);
  close_fd(cgroup_procs);
  if (rc != 0) {
    close_all();
    ::close(wake);
    if (contain) {
      throw ProcessError("failed to spawn " + shown + ": cannot start the process keeper " + spawn_path + ": " +
                         os_error_text(rc));
    }
    throw fail(rc);
  }

  // The keeper answers at once with the child's process id and pidfd, or with its error.
  std::optional<KeeperLink> keeper_link;
  pid_t child_pid = pid;
  int child_pidfd = -1;
  if (contain) {
    KeeperLink link{pid, sys_pidfd_open(pid), control[0]};
    std::optional<keeper::Message> answer;
    pollfd ready{control[0], POLLIN, 0};
    int r;
    do {
      r = ::poll(&ready, 1, 30'000);
    } while (r < 0 && errno == EINTR);
    if (r > 0) answer = receive_from_keeper(control[0], &child_pidfd, nullptr, 0);
    if (!answer || answer->word != keeper::kStarted || !answer->number) {
      const int error_number =
          answer && answer->word == keeper::kFailed && answer->number ? static_cast<int>(*answer->number) : 0;
      close_fd(child_pidfd);
      if (!answer) ::kill(pid, SIGKILL);  // not reaped yet, so still the keeper
      reap_keeper(link);
      close_fd(link.pidfd);
      close_all();
      ::close(wake);
      if (error_number != 0) throw fail(error_number);
      throw ProcessError("failed to spawn " + shown + ": the process keeper ended without starting it");
    }
    child_pid = static_cast<pid_t>(*answer->number);
    control[0] = -1;
    keeper_link = link;
    // The keeper moved itself before it started the child; where that was refused, the
    // cgroup holds nothing and goes.
    if (cgroup && !cgroup->holds(pid)) cgroup.reset();
  }

  // The write end is ours alone, so its non-blocking mark does not reach the child.
  set_nonblocking(in[1]);
  auto impl = std::make_unique<ChildHandle::Impl>(in[1], wake);
  in[1] = -1;
  impl->pid = static_cast<std::uint32_t>(child_pid);
  // A direct child is reaped by nobody but its reader, and a contained one by nobody but its
  // keeper after the pidfd was made, so either pidfd is the child's own.
  impl->pidfd = contain ? child_pidfd : sys_pidfd_open(pid);
  impl->own_group = command.own_process_group && !contain;
  impl->reap = std::make_shared<ReapState>();
  if (auto stat = read_proc_stat(impl->pid)) impl->start_time = stat->start_time;
  set_nonblocking(out[0]);
  set_nonblocking(err[0]);

  int reader_pidfd = -1;
  if (keeper_link) {
    impl->cgroup = std::move(cgroup);
    impl->keeper_control = keeper_link->control;
    impl->keeper_pidfd = keeper_link->pidfd;
    keeper_link->control = ::fcntl(impl->keeper_control, F_DUPFD_CLOEXEC, 3);
    keeper_link->pidfd = impl->keeper_pidfd >= 0 ? ::fcntl(impl->keeper_pidfd, F_DUPFD_CLOEXEC, 3) : -1;
  } else if (impl->pidfd >= 0) {
    reader_pidfd = ::fcntl(impl->pidfd, F_DUPFD_CLOEXEC, 3);
  }
  auto queue = std::make_shared<ChildEvents::Queue>();
  auto reader = std::make_shared<ChildReader>(child_pid, out[0], err[0], reader_pidfd, impl->reap, queue, keeper_link,
                                              impl->cgroup);
  out[0] = err[0] = -1;
  try {
    base::spawn_named_thread("dornix-child-io", 256 * 1024, [reader] { reader->run(); });
  } catch (const base::ThreadError& e) {
    if (keeper_link) {
      send_to_keeper(impl->keeper_control, keeper::kEnd);
      reap_keeper(KeeperLink{pid, impl->keeper_pidfd, -1});
    } else {
      if (impl->pidfd >= 0) {
        sys_pidfd_send_signal(impl->pidfd, SIGKILL);
      } else {
        ::kill(pid, SIGKILL);
      }
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    }
    throw ProcessError("failed to spawn " + shown + ": cannot start the reader thread: " + e.what());
  }
  return SpawnedChild{SpawnAccess::events(std::move(queue)), SpawnAccess::handle(std::move(impl))};
}

// ---------------------------------------------------------------------------------------------
// Handle

ChildHandle SpawnAccess::handle(std::unique_ptr<ChildHandle::Impl> impl) {
  ChildHandle handle;
  handle.impl_ = std::move(impl);
  return handle;
}

ChildHandle::ChildHandle() = default;
ChildHandle::ChildHandle(ChildHandle&&) noexcept = default;
ChildHandle& ChildHandle::operator=(ChildHandle&&) noexcept = default;
ChildHandle::~ChildHandle() = default;

std::uint32_t ChildHandle::pid() const { return impl_ ? impl_->pid : 0; }

bool ChildHandle::write_stdin(std::span<const std::uint8_t> bytes) {
  if (!impl_ || impl_->spent.load()) return false;
  return impl_->stdin_pipe.write_all(bytes, std::nullopt);
}

bool ChildHandle::write_stdin(std::string_view text) {
  return write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool ChildHandle::write_stdin_for(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  if (!impl_ || impl_->spent.load()) return false;
  return impl_->stdin_pipe.write_all(bytes, std::chrono::steady_clock::now() + timeout);
}

void ChildHandle::close_stdin() {
  if (impl_) impl_->stdin_pipe.close();
}

bool ChildHandle::kill() {
  if (!impl_) return false;
  bool ok = true;
  if (impl_->pidfd >= 0) {
    ok = sys_pidfd_send_signal(impl_->pidfd, SIGKILL) == 0 || errno == ESRCH;
  } else if (impl_->keeper_control >= 0) {
    // The keeper has not reaped the child while it still reads its socket; a keeper that has
    // gone took the child with it.
    (void)send_to_keeper(impl_->keeper_control, keeper::kKill);
  } else {
    std::lock_guard lock(impl_->reap->mutex);
    if (!impl_->reap->reaped) ok = ::kill(static_cast<pid_t>(impl_->pid), SIGKILL) == 0 || errno == ESRCH;
  }
  impl_->spent = true;
  impl_->stdin_pipe.close();
  return ok;
}

ChildIdentity ChildHandle::identity() const {
  ChildIdentity id;
  if (!impl_) return id;
  id.pid = impl_->pid;
  id.pidfd = impl_->pidfd;
  id.start_time = impl_->start_time;
  id.own_process_group = impl_->own_group;
  id.keeper_control = impl_->keeper_control;
  id.keeper_pidfd = impl_->keeper_pidfd;
  id.tree_cgroup = impl_->cgroup ? impl_->cgroup->dir_fd() : -1;
  return id;
}

}  // namespace dornix::platform
