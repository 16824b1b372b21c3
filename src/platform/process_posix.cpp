// Child processes on Linux: the spawn, the handle and the standard input's pipe. The reader of
// a child's output and end is child_reader_posix.cpp.
#include "platform/process.hpp"
#include "platform/process_internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/expected.hpp"
#include "base/thread.hpp"
#include "platform/child_reader_posix.hpp"
#include "platform/keeper.hpp"
#include "platform/pidfd.hpp"
#include "platform/proc_stat.hpp"
#include "platform/tree_cgroup.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace dornix::platform {

namespace fs = std::filesystem;
using process_detail::ChildReader;
using process_detail::KeeperLink;
using process_detail::reap_keeper;
using process_detail::ReapState;
using process_detail::receive_from_keeper;
using process_detail::send_to_keeper;

const std::string_view kProgramSuffix = "";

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
    return {.pid = pid,
            .pidfd = pidfd.get(),
            .start_time = start_time,
            .own_process_group = own_group,
            .keeper_control = keeper_control.get(),
            .keeper_pidfd = keeper_pidfd.get(),
            .tree_cgroup = cgroup ? cgroup->dir_fd() : -1};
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
  // The handle detaches as it goes: the reader ends by itself once the child and its pipes have.
  auto thread = base::spawn_named_thread("dornix-child-io", 256 * 1024, [reader] { reader->run(); });
  if (!thread) {
    abandon(started, *child);
    return base::Error{"cannot start the reader thread: " + thread.error()};
  }
  return SpawnedChild{SpawnAccess::events(std::move(queue)), SpawnAccess::handle(std::move(child))};
}

}  // namespace

base::Expected<SpawnedChild> process_detail::start_checked(const Command& command) {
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

}  // namespace dornix::platform
