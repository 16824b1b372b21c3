#pragma once
// Captures what the process writes to file descriptor 2 (also from other threads) until
// finish(), which restores standard error and returns the text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace dornix::test {

class StderrCapture {
 public:
  StderrCapture() {
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    ::close(pipe_[1]);
  }
  ~StderrCapture() { (void)finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string finish() {
    if (saved_ < 0) return captured_;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
      captured_.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_[0]);
    return captured_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string captured_;
};

}  // namespace dornix::test
