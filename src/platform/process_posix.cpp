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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>

#include <sys/wait.h>
#include <unistd.h>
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
  std::string token;
  bool own_group = false;
  std::shared_ptr<ReapState> reap;
  StdinPipe stdin_pipe;
  std::atomic<bool> spent{false};

  Impl(int stdin_fd, int wake_fd) : stdin_pipe(stdin_fd, wake_fd) {}
  ~Impl() { close_fd(pidfd); }
};

namespace {

// The reader of one child: both pipes and the child's end, on one thread.
class ChildReader {
 public:
  ChildReader(pid_t pid, int out_fd, int err_fd, int pidfd, std::shared_ptr<ReapState> reap,
              std::shared_ptr<ChildEvents::Queue> queue)
      : pid_(pid),
        pidfd_(pidfd),
        reap_(std::move(reap)),
        queue_(queue),
        streams_{Stream{out_fd, LineSplitter(ChildEvent::Kind::Stdout, queue), "standard output"},
                 Stream{err_fd, LineSplitter(ChildEvent::Kind::Stderr, queue), "standard error"}} {}
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;
  ~ChildReader() {
    for (Stream& s : streams_) close_fd(s.fd);
    close_fd(pidfd_);
  }

  void run() {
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
      for (int i = 0; i < 2; ++i) {
        if (streams_[i].fd >= 0) {
          index[i] = static_cast<int>(n);
          fds[n++] = {streams_[i].fd, POLLIN, 0};
        }
      }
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
        queue_->push(error_event("failed to wait for the child's output: " + os_error_text(errno)));
        for (Stream& s : streams_) finish(s);
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (index[i] >= 0 && fds[index[i]].revents != 0) drain(streams_[i]);
      }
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

 private:
  struct Stream {
    int fd;
    LineSplitter lines;
    const char* name;
  };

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

  // A program with a folder is resolved against the shell's working folder, not the child's.
  const bool search_path = command.program.native().find('/') == std::string::npos;
  std::string program = command.program.native();
  if (!search_path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(command.program, ec);
    if (!ec) program = absolute.native();
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.native());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string token = process_detail::process_tree_token();
  auto extra = command.env;
  extra.emplace_back(std::string(kProcessTreeVariable), token);
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env_text = process_detail::merge_environment(std::move(inherited), extra, false);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    int e = errno;
    close_all();
    throw fail(e);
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
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that other code opened without close-on-exec stay with the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  std::string cwd;
  if (command.cwd) {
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
  int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                       : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    ::close(wake);
    throw fail(rc);
  }

  // The write end is ours alone, so its non-blocking mark does not reach the child.
  set_nonblocking(in[1]);
  // Nobody else reaps this child, so its process id stays its own until the reader reaps it.
  auto impl = std::make_unique<ChildHandle::Impl>(in[1], wake);
  in[1] = -1;
  impl->pid = static_cast<std::uint32_t>(pid);
  impl->pidfd = sys_pidfd_open(pid);
  impl->token = token;
  impl->own_group = command.own_process_group;
  impl->reap = std::make_shared<ReapState>();
  if (auto stat = read_proc_stat(impl->pid)) impl->start_time = stat->start_time;
  set_nonblocking(out[0]);
  set_nonblocking(err[0]);

  int reader_pidfd = impl->pidfd >= 0 ? ::fcntl(impl->pidfd, F_DUPFD_CLOEXEC, 3) : -1;
  auto queue = std::make_shared<ChildEvents::Queue>();
  auto reader = std::make_shared<ChildReader>(pid, out[0], err[0], reader_pidfd, impl->reap, queue);
  out[0] = err[0] = -1;
  try {
    base::spawn_named_thread("dornix-child-io", 256 * 1024, [reader] { reader->run(); });
  } catch (const base::ThreadError& e) {
    if (impl->pidfd >= 0)
      sys_pidfd_send_signal(impl->pidfd, SIGKILL);
    else
      ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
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
  id.tree_token = impl_->token;
  id.own_process_group = impl_->own_group;
  return id;
}

}  // namespace dornix::platform
