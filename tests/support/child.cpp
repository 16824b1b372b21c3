/*
 * Starts a program on three pipes and collects what it prints. All reading happens in one poll
 * step, which splits standard output into lines and gathers standard error as plain text. Both
 * waiting methods drive that step in a loop, so output is read only while a test waits; no thread
 * runs in the background.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/wait_until.hpp"

namespace dornix::test {

using namespace std::chrono_literals;

// Once the exit was seen the pid has been reaped and may belong to another process, so nothing is
// signalled then.
Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

namespace {

// A pipe's read and write ends, both closed on exec.
struct Pipe {
  platform::UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

}  // namespace

void Child::start(const std::vector<std::string>& argv, const Env& env) {
  // The pointer arrays point into `entries` and `args`, so each is filled before its pointers are
  // taken. All of this precedes the fork, leaving the child only system calls to make.
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  ASSERT_TRUE(in.read && out.read && err.read) << "pipe2 failed";
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  // Both sides set the process group, so it exists whichever runs first. The duplicated
  // descriptors stay open across exec while the originals close; a failed exec ends with status
  // 127.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in.read.get(), STDIN_FILENO);
    ::dup2(out.write.get(), STDOUT_FILENO);
    ::dup2(err.write.get(), STDERR_FILENO);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // The child's ends close with the local pipes on return; a write end left open here would keep
  // end-of-file from ever arriving.
  in_ = std::move(in.write);
  out_ = std::move(out.read);
  err_ = std::move(err.read);
}

void Child::write_stdin(const std::string& text) {
  ASSERT_TRUE(in_);
  ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void Child::close_stdin() { in_.reset(); }

std::optional<std::string> Child::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Starts at the first line on every call, so a line matched earlier can match again.
  std::size_t seen = 0;
  for (;;) {
    for (; seen < out_lines_.size(); ++seen)
      if (match(out_lines_[seen])) return out_lines_[seen];
    if (Clock::now() >= deadline || !pump(deadline)) return std::nullopt;
  }
}

std::optional<int> Child::wait_for_exit(std::chrono::milliseconds timeout) {
  int status = 0;
  const bool ended = test::wait_until(
      [&] {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;
        // Reading between checks keeps the program from blocking on a full pipe and never exiting.
        pump(Clock::now() + 20ms);
        return false;
      },
      timeout);
  if (!ended) return std::nullopt;
  exited_ = true;
  // Stops after about 200 ms of silence, because a surviving descendant can hold the pipes open.
  while (pump(Clock::now() + 200ms)) {}
  return status;
}

bool Child::pump(Clock::time_point deadline) {
  std::vector<pollfd> fds;
  if (out_) fds.push_back({out_.get(), POLLIN, 0});
  if (err_) fds.push_back({err_.get(), POLLIN, 0});
  if (fds.empty()) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, left)));
  // The time left is cut to whole milliseconds, so poll can time out just before the deadline;
  // true then means try again.
  if (n <= 0) return n == 0 && Clock::now() < deadline;
  for (const auto& p : fds) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(p.fd, buf, sizeof buf);
    const bool is_out = p.fd == out_.get();
    if (got <= 0) {
      (is_out ? out_ : err_).reset();
      continue;
    }
    if (!is_out) {
      err_text_.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    out_pending_.append(buf, static_cast<std::size_t>(got));
    std::size_t pos;
    // "ab\ncd" yields the line "ab" and keeps "cd" until its line feed arrives.
    while ((pos = out_pending_.find('\n')) != std::string::npos) {
      out_lines_.push_back(out_pending_.substr(0, pos));
      out_pending_.erase(0, pos + 1);
    }
  }
  return true;
}

}  // namespace dornix::test
