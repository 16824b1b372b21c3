#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/keeper.hpp"
#include "platform/pidfd.hpp"
#include "platform/proc_stat.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace dornix::platform::keeper {

std::string format_message(std::string_view word, std::optional<long long> number) {
  std::string text(word);
  if (number) text += " " + std::to_string(*number);
  return text;
}

std::optional<Message> parse_message(std::string_view text) {
  const std::size_t blank = text.find(' ');
  Message message;
  message.word = std::string(text.substr(0, blank));
  if (message.word.empty()) return std::nullopt;
  for (char c : message.word) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  if (blank == std::string_view::npos) return message;
  const std::string_view digits = text.substr(blank + 1);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  message.number = value;
  return message;
}

namespace {

// Sent by the kernel when the thread that started the keeper ends; only a changed parent
// means that the shell itself has gone.
constexpr int kParentGoneSignal = SIGUSR1;
// Processes that will not go (stuck in the kernel) do not keep the keeper for ever.
constexpr auto kEndBudget = std::chrono::seconds(20);

bool send_message(int fd, std::string_view text, int pass_fd = -1) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pass_fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &pass_fd, sizeof(int));
  }
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

class Keeper {
 public:
  Keeper(int control, int signals, pid_t parent) : control_(control), signals_(signals), parent_(parent) {}

  int run(const char* folder, const char* path, char** child_argv, const sigset_t& handled) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(errno);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults = handled;
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (*folder != '\0') posix_spawn_file_actions_addchdir_np(&actions, folder);
    const bool search = std::strchr(path, '/') == nullptr;
    int rc = search ? ::posix_spawnp(&child_, path, &actions, &attr, child_argv, environ)
                    : ::posix_spawn(&child_, path, &actions, &attr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(rc);

    // Not reaped before this is sent, so the pidfd is the child's own.
    const bool told = send_message(control_, format_message(kStarted, child_), UniqueFd(sys_pidfd_open(child_)).get());
    if (!told) return end_tree();

    // From here on only the child holds the shell's pipes, so they close when it and what it
    // started are done with them.
    if (UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC)); null_fd) {
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd.get(), fd);
      if (null_fd.get() <= 2) null_fd.release();  // it stands as a standard stream now
    }

    for (;;) {
      reap();
      if (child_ended_ && !have_children_) return 0;
      pollfd fds[2] = {{signals_, POLLIN, 0}, {control_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return end_tree();
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          const int sig = static_cast<int>(info.ssi_signo);
          if (sig == SIGCHLD) continue;
          if (sig == kParentGoneSignal && ::getppid() == parent_) continue;
          return end_tree();
        }
      }
      if (fds[1].revents != 0) {
        char buffer[64];
        ssize_t n = ::recv(control_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero bytes: the shell's end has closed, whether it asked for it or died.
        if (n <= 0) return end_tree();
        auto message = parse_message(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (message && message->word == kEnd) return end_tree();
        if (message && message->word == kKill && !child_ended_) ::kill(child_, SIGKILL);
      }
    }
  }

  int fail(int error_number) {
    send_message(control_, format_message(kFailed, error_number));
    return 1;
  }

 private:
  // Reaps every child that has ended: the program, and the orphans of its tree that were
  // handed to the keeper. The program's end goes to the shell.
  void reap() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        have_children_ = errno != ECHILD;
        return;
      }
      if (info.si_pid == 0) {
        have_children_ = true;
        return;
      }
      if (info.si_pid != child_ || child_ended_) continue;
      child_ended_ = true;
      if (info.si_code == CLD_EXITED) {
        send_message(control_, format_message(kExited, info.si_status));
      } else {
        send_message(control_, format_message(kSignaled, info.si_status));
      }
    }
  }

  // Ends every process below the keeper: first stops them, so that nobody forks while the
  // tree is walked, then kills them, and goes on until the keeper has no child left. Every
  // process is signalled through a pidfd opened while its start time was checked, so a
  // process id that was freed and reused is never hit.
  int end_tree() {
    struct Member {
      UniqueFd pidfd;
      std::uint64_t start_time;
    };
    std::map<std::uint32_t, Member> members;
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto sweep = [&](int sig) {
      bool any_new = false;
      for (const ProcStat& p : descendants_of(self, scan_processes())) {
        auto known = members.find(p.pid);
        if (known != members.end()) {
          if (known->second.start_time == p.start_time) continue;
          members.erase(known);
        }
        UniqueFd fd(sys_pidfd_open(static_cast<pid_t>(p.pid)));
        if (!fd) continue;  // gone already
        auto now = read_proc_stat(p.pid);
        if (!now || now->start_time != p.start_time) continue;
        sys_pidfd_send_signal(fd.get(), sig);
        members[p.pid] = Member{std::move(fd), p.start_time};
        any_new = true;
      }
      return any_new;
    };

    for (int round = 0; round < 64 && sweep(SIGSTOP); ++round) {}
    for (auto& [pid, m] : members) sys_pidfd_send_signal(m.pidfd.get(), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + kEndBudget;
    for (;;) {
      reap();
      if (!have_children_ || std::chrono::steady_clock::now() >= deadline) break;
      sweep(SIGKILL);
      pollfd fds[1] = {{signals_, POLLIN, 0}};
      if (::poll(fds, 1, 50) > 0) {
        signalfd_siginfo info;
        while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
      }
    }
    return 0;
  }

  int control_;
  int signals_;
  pid_t parent_;
  pid_t child_ = -1;
  bool child_ended_ = false;
  bool have_children_ = true;
};

}  // namespace

int run_keeper(int argc, char** argv) {
  if (argc < 6) return 2;
  long long parent = 0;
  const std::string_view parent_text(argv[1]);
  auto [end, ec] = std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent);
  if (ec != std::errc() || end != parent_text.data() + parent_text.size() || parent <= 0) return 2;
  const std::string_view cgroup_text(argv[2]);
  int cgroup_fd = -1;
  if (cgroup_text != kNoCgroup) {
    auto [cg_end, cg_ec] = std::from_chars(cgroup_text.data(), cgroup_text.data() + cgroup_text.size(), cgroup_fd);
    if (cg_ec != std::errc() || cg_end != cgroup_text.data() + cgroup_text.size() || cgroup_fd < 0) return 2;
  }
  // The socket must not reach the program.
  if (::fcntl(kControlFd, F_SETFD, FD_CLOEXEC) != 0) return 2;
  if (cgroup_fd >= 0) {
    // Into the tree's cgroup before anything is started, so all of it starts there. When the
    // move is refused the keeper alone holds the tree; the shell sees where the keeper is.
    const UniqueFd procs(cgroup_fd);
    const std::string self = std::to_string(::getpid());
    while (::write(procs.get(), self.data(), self.size()) < 0 && errno == EINTR) {}
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, kParentGoneSignal}) sigaddset(&handled, sig);
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return 2;
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return 2;

  Keeper keeper(kControlFd, signals, static_cast<pid_t>(parent));
  if (::prctl(PR_SET_PDEATHSIG, kParentGoneSignal, 0, 0, 0) != 0) return keeper.fail(errno);
  // A shell that died before the signal was armed is noticed here: start nothing then.
  if (::getppid() != static_cast<pid_t>(parent)) return 1;
  return keeper.run(argv[3], argv[4], argv + 5, handled);
}

}  // namespace dornix::platform::keeper
