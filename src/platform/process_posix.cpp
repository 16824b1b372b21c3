#include "platform/process.hpp"
#include "platform/process_internal.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/expected.hpp"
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
#include "platform/unique_fd.hpp"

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

base::Expected<fs::path> sidecar_program_path(std::string_view name) {
  std::optional<fs::path> exe = current_exe_path();
  if (!exe) {
    std::error_code ec;
    (void)fs::read_symlink("/proc/self/exe", ec);
    return base::Error{"failed to read the path of the executable: " + os_error_text(ec.value())};
  }
  return sidecar_path_for(*exe, name);
}

// =============================================================================================
// Linux

namespace {

// A copy of `fd` at `lowest` or above, close-on-exec; none when `fd` is none.
UniqueFd duplicate_fd(int fd, int lowest = 3) { return UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, lowest) : -1); }

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps pipe ends clear of 0, 1 and 2, where a dup2 onto itself in the child would keep the
// close-on-exec mark and lose the descriptor.
UniqueFd above_std_fds(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  return duplicate_fd(fd.get());
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

base::Expected<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error{os_error_text(errno)};
  Pipe pipe{above_std_fds(UniqueFd(fds[0])), above_std_fds(UniqueFd(fds[1]))};
  if (!pipe.read || !pipe.write) return base::Error{os_error_text(errno)};
  return pipe;
}

// The write end of the child's standard input. One writer at a time; close() from any thread
// wakes a writer that waits for room in the pipe and then closes the descriptor once it left.
class StdinPipe {
 public:
  StdinPipe(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  ~StdinPipe() { close(); }

  bool write_all(std::span<const std::uint8_t> bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::lock_guard writer(write_mutex_);
    if (closed_.load()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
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
        pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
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
    if (wake_) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }
    std::lock_guard writer(write_mutex_);
    fd_.reset();
    wake_.reset();
  }

 private:
  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};
  UniqueFd fd_;
  UniqueFd wake_;
};

// Shared by the handle and the reader where no pidfd exists: a process id is only signalled
// while its zombie is known not to have been reaped.
struct ReapState {
  std::mutex mutex;
  bool reaped = false;
};

// How long a reader waits for the tree of a keeper that was killed to go.
constexpr auto kOrphanedTreeBudget = std::chrono::seconds(5);

// The keeper of a contained child, as its reader sees it.
struct KeeperLink {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd control;
};

// One message from the keeper, with a descriptor that came along (or -1). Nothing when the
// socket has closed or failed; `again` is set when no message was waiting.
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

// Reaps the keeper once it has ended.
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

// The reader of one child: both pipes and the child's end, on one thread. For a contained
// child the end comes from its keeper, which is the child's parent.
class ChildReader {
 public:
  ChildReader(pid_t pid, UniqueFd out_fd, UniqueFd err_fd, UniqueFd pidfd, std::shared_ptr<ReapState> reap,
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

  void run() {
    if (keeper_) {
      run_contained();
    } else {
      run_direct();
    }
  }

 private:
  struct Stream {
    UniqueFd fd;
    LineSplitter lines;
    const char* name;
  };

  void run_direct() {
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
  void run_contained() {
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
  bool take_keeper_report() {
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

  void add_pipes(pollfd* fds, nfds_t& n, int index[2]) {
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].fd) {
        index[i] = static_cast<int>(n);
        fds[n++] = {streams_[i].fd.get(), POLLIN, 0};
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

  void finish(Stream& s) {
    if (!s.fd) return;
    s.lines.finish();
    s.fd.reset();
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
  UniqueFd pidfd_;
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

namespace {

class PosixChild final : public ChildHandle::Impl {
 public:
  PosixChild(UniqueFd stdin_fd, UniqueFd wake_fd) : stdin_pipe(std::move(stdin_fd), std::move(wake_fd)) {}

  bool write_stdin(std::span<const std::uint8_t> bytes,
                   std::optional<std::chrono::steady_clock::time_point> deadline) override {
    return stdin_pipe.write_all(bytes, deadline);
  }
  void close_stdin() override { stdin_pipe.close(); }

  bool kill() override {
    bool ok = true;
    if (pidfd) {
      ok = sys_pidfd_send_signal(pidfd.get(), SIGKILL) == 0 || errno == ESRCH;
    } else if (keeper_control) {
      // The keeper has not reaped the child while it still reads its socket; a keeper that has
      // gone took the child with it.
      (void)send_to_keeper(keeper_control.get(), keeper::kKill);
    } else {
      std::lock_guard lock(reap->mutex);
      if (!reap->reaped) ok = ::kill(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH;
    }
    spent = true;
    stdin_pipe.close();
    return ok;
  }

  ChildIdentity identity() const override {
    ChildIdentity id;
    id.pid = pid;
    id.pidfd = pidfd.get();
    id.start_time = start_time;
    id.own_process_group = own_group;
    id.keeper_control = keeper_control.get();
    id.keeper_pidfd = keeper_pidfd.get();
    id.tree_cgroup = cgroup ? cgroup->dir_fd() : -1;
    return id;
  }

  std::uint64_t start_time = 0;
  bool own_group = false;
  std::shared_ptr<ReapState> reap;
  StdinPipe stdin_pipe;
  std::shared_ptr<TreeCgroup> cgroup;  // shared with the reader: the last one removes it
  // A contained tree: the keeper's socket and pidfd (the reader holds copies of its own).
  UniqueFd keeper_pidfd;
  UniqueFd keeper_control;
  UniqueFd pidfd;
};

// What the spawn starts: the program itself, or for a contained child its keeper, with the
// program and the cgroup the tree goes into on its command line.
struct Launch {
  std::string path;
  bool search = false;  // a bare name, looked up in PATH
  std::vector<std::string> argv;
  std::shared_ptr<TreeCgroup> cgroup;
  UniqueFd cgroup_procs;  // the cgroup's process list, handed on to the keeper
};

base::Expected<Launch> resolve_launch(const Command& command) {
  // A program with a folder is resolved against the shell's working folder, not the child's.
  const bool bare = command.program.native().find('/') == std::string::npos;
  std::string program = command.program.native();
  if (!bare) {
    std::error_code ec;
    fs::path absolute = fs::absolute(command.program, ec);
    if (!ec) program = absolute.native();
  }
  Launch launch;
  launch.path = program;
  launch.search = bare && !command.contain_tree;
  if (command.contain_tree) {
    // "dornix-keeper PARENT CGROUP FOLDER PROGRAM ARGV0 ARGS...", in a cgroup of its own where
    // one can be made.
    auto found = sidecar_program_path(keeper::kProgram);
    if (!found) return found.failure();
    const fs::path& keeper_path = *found;
    launch.cgroup = TreeCgroup::create();
    if (launch.cgroup) {
      // Above the descriptors it is handed on as, so that dup2 moves it there.
      launch.cgroup_procs = duplicate_fd(UniqueFd(launch.cgroup->open_procs()).get(), keeper::kCgroupFd + 1);
      if (!launch.cgroup_procs) launch.cgroup.reset();
    }
    launch.path = keeper_path.native();
    launch.argv = {keeper_path.native(), std::to_string(::getpid()),
                   launch.cgroup ? std::to_string(keeper::kCgroupFd) : std::string(keeper::kNoCgroup),
                   command.cwd ? command.cwd->native() : "", program};
  }
  launch.argv.push_back(command.program.native());
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  return launch;
}

// The shell's ends of the child's pipes, and the eventfd that wakes a writer on close.
struct ShellEnds {
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  UniqueFd control;  // a contained child's keeper socket
  UniqueFd wake;
};

// The child's ends: closed here once the child has its copies.
struct ChildEnds {
  UniqueFd stdin_read;
  UniqueFd stdout_write;
  UniqueFd stderr_write;
  UniqueFd control;
};

struct ChildPipes {
  ShellEnds ours;
  ChildEnds theirs;
};

base::Expected<ChildPipes> make_pipes(bool contain) {
  auto in = make_pipe();
  if (!in) return in.failure();
  auto out = make_pipe();
  if (!out) return out.failure();
  auto err = make_pipe();
  if (!err) return err.failure();
  ChildPipes pipes;
  pipes.ours.stdin_write = std::move(in->write);
  pipes.theirs.stdin_read = std::move(in->read);
  pipes.ours.stdout_read = std::move(out->read);
  pipes.theirs.stdout_write = std::move(out->write);
  pipes.ours.stderr_read = std::move(err->read);
  pipes.theirs.stderr_write = std::move(err->write);
  if (contain) {
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
      return base::Error{os_error_text(errno)};
    }
    pipes.ours.control.reset(control[0]);
    // The keeper's end goes above the descriptors it is handed on as, so that dup2 moves it there.
    pipes.theirs.control = duplicate_fd(UniqueFd(control[1]).get(), keeper::kCgroupFd + 1);
    if (!pipes.theirs.control) return base::Error{os_error_text(errno)};
  }
  pipes.ours.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pipes.ours.wake) return base::Error{os_error_text(errno)};
  return pipes;
}

// The file actions and attributes of one posix_spawn call.
class SpawnAttributes {
 public:
  SpawnAttributes(const Command& command, const ChildEnds& theirs, const UniqueFd& cgroup_procs) {
    const bool contain = command.contain_tree;
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, theirs.stdin_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions_, theirs.stdout_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions_, theirs.stderr_write.get(), 2);
    if (contain) posix_spawn_file_actions_adddup2(&actions_, theirs.control.get(), keeper::kControlFd);
    if (cgroup_procs) posix_spawn_file_actions_adddup2(&actions_, cgroup_procs.get(), keeper::kCgroupFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other code opened without close-on-exec stay with the shell.
    posix_spawn_file_actions_addclosefrom_np(&actions_, contain ? keeper::kCgroupFd + 1 : 3);
#endif
    // A keeper starts its child in the folder itself, so that the child's errors stay its own.
    if (command.cwd && !contain) {
      cwd_ = command.cwd->native();
      posix_spawn_file_actions_addchdir_np(&actions_, cwd_.c_str());
    }

    posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // The shell ignores SIGPIPE for itself; the child gets the usual behaviour back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (command.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  std::string cwd_;
};

// Starts the launch's process with the child's ends; they close as this returns. The error is
// posix_spawn's.
base::Expected<pid_t> spawn_process(const Command& command, Launch& launch, ChildEnds theirs) {
  const UniqueFd cgroup_procs = std::move(launch.cgroup_procs);
  std::vector<char*> argv;
  for (std::string& a : launch.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env_text = process_detail::merge_environment(std::move(inherited), command.env, false);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const SpawnAttributes spawn(command, theirs, cgroup_procs);
  pid_t pid = -1;
  const int rc =
      launch.search ? ::posix_spawnp(&pid, launch.path.c_str(), spawn.actions(), spawn.attr(), argv.data(), envp.data())
                    : ::posix_spawn(&pid, launch.path.c_str(), spawn.actions(), spawn.attr(), argv.data(), envp.data());
  if (rc != 0) {
    if (command.contain_tree) {
      return base::Error{"cannot start the process keeper " + launch.path + ": " + os_error_text(rc)};
    }
    return base::Error{os_error_text(rc)};
  }
  return pid;
}

// What was started: the child itself, or the keeper that started it.
struct Started {
  pid_t pid = -1;  // the process posix_spawn started
  pid_t child_pid = -1;
  UniqueFd child_pidfd;
  std::optional<KeeperLink> keeper;
};

// A direct child is reaped by nobody but its reader, so the pidfd is the child's own.
Started started_directly(pid_t pid) { return Started{pid, pid, UniqueFd(sys_pidfd_open(pid)), std::nullopt}; }

// The keeper answers at once with the child's process id and pidfd, or with its error. A
// keeper that does not is reaped here.
base::Expected<Started> started_by_keeper(pid_t pid, UniqueFd control) {
  KeeperLink link{pid, UniqueFd(sys_pidfd_open(pid)), std::move(control)};
  UniqueFd child_pidfd;
  std::optional<keeper::Message> answer;
  pollfd ready{link.control.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&ready, 1, 30'000);
  } while (r < 0 && errno == EINTR);
  if (r > 0) answer = receive_from_keeper(link.control.get(), &child_pidfd, nullptr, 0);
  if (!answer || answer->word != keeper::kStarted || !answer->number) {
    const int error_number =
        answer && answer->word == keeper::kFailed && answer->number ? static_cast<int>(*answer->number) : 0;
    if (!answer) ::kill(pid, SIGKILL);  // not reaped yet, so still the keeper
    reap_keeper(link.pid, link.pidfd.get());
    if (error_number != 0) return base::Error{os_error_text(error_number)};
    return base::Error{"the process keeper ended without starting it"};
  }
  // The keeper reaps the child only after it made the pidfd, so the pidfd is the child's own.
  return Started{pid, static_cast<pid_t>(*answer->number), std::move(child_pidfd), std::move(link)};
}

// Ends what was started when no reader can watch it.
void abandon(const Started& started, const PosixChild& child) {
  if (started.keeper) {
    send_to_keeper(child.keeper_control.get(), keeper::kEnd);
    reap_keeper(started.pid, child.keeper_pidfd.get());
    return;
  }
  if (child.pidfd) {
    sys_pidfd_send_signal(child.pidfd.get(), SIGKILL);
  } else {
    ::kill(started.pid, SIGKILL);
  }
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED);
}

// The handle and the reader's thread around what was started.
base::Expected<SpawnedChild> make_handle(const Command& command, Launch& launch, ShellEnds ours, Started started) {
  // The write end is ours alone, so its non-blocking mark does not reach the child.
  set_nonblocking(ours.stdin_write.get());
  auto child = std::make_unique<PosixChild>(std::move(ours.stdin_write), std::move(ours.wake));
  child->pid = static_cast<std::uint32_t>(started.child_pid);
  child->pidfd = std::move(started.child_pidfd);
  child->own_group = command.own_process_group && !started.keeper;
  child->reap = std::make_shared<ReapState>();
  if (auto stat = read_proc_stat(child->pid)) child->start_time = stat->start_time;
  set_nonblocking(ours.stdout_read.get());
  set_nonblocking(ours.stderr_read.get());

  UniqueFd reader_pidfd;
  std::optional<KeeperLink> reader_keeper;
  if (started.keeper) {
    // The keeper moved itself before it started the child; where that was refused, the
    // cgroup holds nothing and goes.
    if (launch.cgroup && !launch.cgroup->holds(started.pid)) launch.cgroup.reset();
    child->cgroup = std::move(launch.cgroup);
    child->keeper_control = std::move(started.keeper->control);
    child->keeper_pidfd = std::move(started.keeper->pidfd);
    reader_keeper =
        KeeperLink{started.pid, duplicate_fd(child->keeper_pidfd.get()), duplicate_fd(child->keeper_control.get())};
  } else {
    reader_pidfd = duplicate_fd(child->pidfd.get());
  }
  auto queue = std::make_shared<ChildEvents::Queue>();
  auto reader = std::make_shared<ChildReader>(started.child_pid, std::move(ours.stdout_read),
                                              std::move(ours.stderr_read), std::move(reader_pidfd), child->reap, queue,
                                              std::move(reader_keeper), child->cgroup);
  try {
    base::spawn_named_thread("dornix-child-io", 256 * 1024, [reader] { reader->run(); });
  } catch (const base::ThreadError& e) {
    abandon(started, *child);
    return base::Error{std::string("cannot start the reader thread: ") + e.what()};
  }
  return SpawnedChild{SpawnAccess::events(std::move(queue)), SpawnAccess::handle(std::move(child))};
}

base::Expected<SpawnedChild> start_checked(const Command& command) {
  auto launch = resolve_launch(command);
  if (!launch) return launch.failure();
  auto pipes = make_pipes(command.contain_tree);
  if (!pipes) return pipes.failure();
  auto pid = spawn_process(command, *launch, std::move(pipes->theirs));
  if (!pid) return pid.failure();
  auto started =
      command.contain_tree ? started_by_keeper(*pid, std::move(pipes->ours.control)) : started_directly(*pid);
  if (!started) return started.failure();
  return make_handle(command, *launch, std::move(pipes->ours), std::move(*started));
}

}  // namespace

base::Expected<SpawnedChild> spawn_command(Command command) {
  ignore_sigpipe();
  if (auto checked = process_detail::check_command(command); !checked) return checked.failure();
  auto spawned = start_checked(command);
  if (!spawned) return base::Error{"failed to spawn " + command.program.string() + ": " + spawned.error()};
  return spawned;
}

}  // namespace dornix::platform
