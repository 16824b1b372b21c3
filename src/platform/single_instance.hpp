#pragma once
// One running shell per user. The first launch holds a lock in a private folder and listens on
// a Unix socket beside it; a later launch hands the running one its argument list and working
// folder over that socket, waits for the acknowledgement and then exits.
//
// The folder is $XDG_RUNTIME_DIR/IDENTIFIER (or /tmp/IDENTIFIER-UID without it), mode 0700 and
// owned by the user; connections from other users are dropped.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dornix::platform {

// Called on the guard's own thread for each later launch: its arguments (program path first)
// and its working folder. The caller posts the work to its main thread.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

inline constexpr std::size_t kInstanceMessageLimit = 1024 * 1024;

class SingleInstance {
 public:
  enum class Role {
    Primary,     // this launch runs; later launches reach the handler
    HandedOver,  // a running instance took our arguments: exit with code 0
  };
  struct Acquired {
    Role role = Role::Primary;
    std::unique_ptr<SingleInstance> guard;  // present for Primary; keep it for the whole run
  };

  // A folder that is not ours or not private, or a system call that fails, disables the guard:
  // one line "[dornix] single-instance guard disabled: REASON" on standard error, and the launch
  // runs as Primary without a listener.
  static Acquired acquire(std::string_view identifier, std::vector<std::string> args, std::string cwd,
                          SecondInstanceHandler on_second_instance);

  // Stops the listener, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool guarding() const;  // false when the guard was disabled
  const std::filesystem::path& folder() const;

  // The folder for an identifier; empty when the identifier is not a plain file name.
  static std::filesystem::path folder_for(std::string_view identifier);

  // The wire form of one hand-over: a 4-byte big-endian length and {"args":[...],"cwd":"..."},
  // invalid UTF-8 replaced by U+FFFD.
  static std::string encode_message(const std::vector<std::string>& args, const std::string& cwd);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dornix::platform
