#pragma once
// A program a test starts with its three standard streams on pipes, in a process group of its
// own; the group is killed when the object goes, unless the program was seen to exit.
#include <sys/types.h>

#include "platform/unique_fd.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dornix::test {

class Child {
 public:
  using Env = std::map<std::string, std::string>;
  using Clock = std::chrono::steady_clock;

  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs argv[0] (a path) with `env` as its whole environment; a failure is a test failure.
  void start(const std::vector<std::string>& argv, const Env& env);

  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& text);
  void close_stdin();

  // A complete standard-output line that satisfies `match`, read within `timeout`.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status once the program has ended (its pipes drained), or nothing at the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads whatever is available until `deadline`, or until the first data arrives; false once
  // both output pipes are closed or the deadline has passed.
  bool pump(Clock::time_point deadline);

  const std::vector<std::string>& stdout_lines() const { return out_lines_; }
  const std::string& stderr_text() const { return err_text_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  platform::UniqueFd in_, out_, err_;
  std::vector<std::string> out_lines_;
  std::string out_pending_;
  std::string err_text_;
};

}  // namespace dornix::test
