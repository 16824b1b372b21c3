#pragma once
// One running shell per user. The first launch locks its folders and listens on a Unix socket
// (a named pipe on Windows); a later launch hands the running one its argument list and working
// folder there, waits for the acknowledgement and then exits.
//
// The socket's folder is $XDG_RUNTIME_DIR/IDENTIFIER, or ~/.local/state/IDENTIFIER when there
// is no usable runtime folder (or it cannot hold the socket): the user's own, mode 0700
// (repaired when it is not), never reached through a link. On Linux the instance also locks
// its data folder (see resolve_app_data_dir), wherever the socket is, so a runtime folder that
// appears or goes after the first launch never lets a second one run on the same data; a later
// launch looks for the running instance's socket in every folder, and hands over to a live one
// before it would remove anything. Connections from other users are dropped.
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
    Refused,     // no guard could be set up, or the running instance does not answer: do not run
  };
  // What stands in the way of a launch that finds the guard taken.
  enum class Obstacle {
    // The user's own instance: its peer passes the checks (the same user; on Windows also the
    // same session, at no lower integrity, or at medium for an elevated launch), or it holds
    // the lock with nothing listening once the wait has ended.
    OwnInstance,
    // A socket, pipe or lock of another user or session, of a lower integrity level or of an
    // AppContainer.
    Squatter,
  };
  // The one rule of both systems for a launch that cannot hand over: it never runs beside the
  // user's own instance, which would put two backends on one data folder (Refused, with the
  // reason); but nobody else's object keeps the shell from starting (Primary: it runs as the
  // instance).
  static constexpr Role when_blocked(Obstacle obstacle) {
    return obstacle == Obstacle::OwnInstance ? Role::Refused : Role::Primary;
  }

  struct Acquired {
    Role role = Role::Primary;
    std::unique_ptr<SingleInstance> guard;  // present for Primary; keep it for the whole run
    std::string reason;                     // why, for Refused
  };

  // A launch never runs beside the user's own instance: when no folder can be made safe, or the
  // instance in the way does not take the hand-over, the result is Refused (when_blocked). A
  // folder that is unusable, or cannot hold the socket, is reported on standard error
  // ("[dornix] single-instance folder unusable: ") and the next one is tried.
  static Acquired acquire(std::string_view identifier, std::vector<std::string> args, std::string cwd,
                          SecondInstanceHandler on_second_instance);

  // Stops the listener, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool guarding() const;  // false when this instance could not start its listener
  const std::filesystem::path& folder() const;

  // The folders tried for an identifier, in order; none when it is not a plain file name.
  static std::vector<std::filesystem::path> candidate_folders(std::string_view identifier);
  // The first of them; empty when there is none.
  static std::filesystem::path folder_for(std::string_view identifier);

  // Removes the running guard's socket. Registered with atexit, since the process ends
  // without destroying the application.
  static void remove_socket_at_exit() noexcept;

  // The wire form of one hand-over: a 4-byte big-endian length and {"args":[...],"cwd":"..."},
  // invalid UTF-8 replaced by U+FFFD.
  static std::string encode_message(const std::vector<std::string>& args, const std::string& cwd);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  // The result of a launch that is the instance, guarding or not.
  static Acquired primary(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dornix::platform
