#pragma once
// Child processes for programs shipped beside the shell: piped standard input, output lines and
// the end of the child delivered as events, writes to standard input, kill.
//
// On Linux a child is started with posix_spawn in a process group of its own; one thread per
// child reads its two output pipes and watches its end through a pidfd, so the child is never
// signalled once its process id could have been reused. A child whose whole tree must end with
// the shell is started below a keeper process (platform/keeper.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace dornix::platform {

// "No such file or directory (os error 2)": the system's text for an errno value.
std::string os_error_text(int error_number);

// The path of the running executable, or nothing when it cannot be read.
std::optional<std::filesystem::path> current_exe_path();

// The program `name` shipped beside the executable `exe_path`: in the executable's folder, or in
// that folder's parent when the folder is called "deps". On Windows ".exe" is appended unless the
// extension already is exactly "exe". An error when `exe_path` has no parent folder.
base::Expected<std::filesystem::path> sidecar_path_for(const std::filesystem::path& exe_path, std::string_view name);
// The same beside the running executable; an error when its path cannot be read.
base::Expected<std::filesystem::path> sidecar_program_path(std::string_view name);

// Appended to the names of programs shipped beside the shell: ".exe" on Windows, nothing
// elsewhere (defined with each system's spawn).
extern const std::string_view kProgramSuffix;

// Windows creation flags; they have no meaning elsewhere.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint32_t kCreateUnicodeEnvironment = 0x00000400;

struct Command {
  std::filesystem::path program;  // a bare name is looked up in PATH
  std::vector<std::string> args;  // not including the program
  // Added to the inherited environment in this order; a name already there is replaced.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;  // none: the shell's own working folder
  bool own_process_group = true;
  std::uint32_t creation_flags = 0;  // Windows only; the facility adds kCreateUnicodeEnvironment
  // The child and every process it starts end when the shell ends, however it ends, and
  // end_process_tree reaches all of them, whatever they do with their session, group or
  // environment. On Linux the child then runs below a keeper process that is the tree's
  // subreaper and reaps its orphans as they end, and, where the user has a cgroup of their
  // own, in a cgroup of its own, so that the tree still ends when the keeper was killed.
  bool contain_tree = false;

  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A command for a program shipped beside the executable, started without a console window,
// its whole tree contained. An error when the executable's path cannot be read.
base::Expected<Command> sidecar_command(std::string_view name);

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Error;
  // Stdout, Stderr: the bytes of one line without its line feed (a carriage return stays).
  std::vector<std::uint8_t> line;
  std::string error;  // Error: reading a pipe failed
  // Terminated: the exit status when the child exited, the signal when one ended it; both are
  // absent when the end could not be observed.
  std::optional<int> code;
  std::optional<int> signal;

  std::string_view text() const { return {reinterpret_cast<const char*>(line.data()), line.size()}; }
};

// The receiving end of one child's events. Every output line comes before Terminated unless a
// process that outlived the child still holds a pipe open; the stream closes once both pipes
// have ended and the child has ended. A line is at most kMaxLineBytes (platform/output_lines.hpp)
// long: the rest of a longer line is dropped. The events wait in a bounded queue: while it is
// full the child's pipes are not read, so a child that floods them waits for its receiver
// and nothing is dropped.
class ChildEvents {
 public:
  ChildEvents();
  ChildEvents(ChildEvents&&) noexcept;
  ChildEvents& operator=(ChildEvents&&) noexcept;
  ChildEvents(const ChildEvents&) = delete;
  ChildEvents& operator=(const ChildEvents&) = delete;
  ~ChildEvents();  // later events are dropped; the child is not affected

  // Waits for the next event; nothing once the stream has closed and every event was taken.
  std::optional<ChildEvent> recv();
  // The same with a time limit: nothing on a timeout too (closed() tells the two apart).
  std::optional<ChildEvent> recv_for(std::chrono::milliseconds timeout);
  bool closed() const;

  struct Queue;

 private:
  friend struct SpawnAccess;
  std::shared_ptr<Queue> queue_;
};

// The identity of a running child: a view of its handle, whose descriptors it borrows, so it
// holds only while the handle lives. It can be neither copied nor moved, and the tree is ended
// through the handle (end_process_tree), never through an identity.
struct ChildIdentity {
  std::uint32_t pid = 0;
  int pidfd = -1;                  // -1 where the system has none
  std::uint64_t start_time = 0;    // in clock ticks since boot, as /proc reports it
  std::string tree_token{};        // Windows: tells the child's job apart from a later child's
  bool own_process_group = false;  // the child leads a process group of its own
  // A contained tree's keeper (Linux): its socket and its pidfd.
  int keeper_control = -1;
  int keeper_pidfd = -1;
  // The folder of a contained tree's own cgroup (Linux); -1 where none could be made.
  int tree_cgroup = -1;
  // A copy could outlive the handle and act on whatever later took its descriptors' numbers.
  struct Pinned {
    Pinned() = default;
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
  } pinned{};
};

// One spawned child. Movable, not copyable (the moves are declared, so no copy is). One thread
// may write at a time while another kills the child or closes its standard input; moving or
// destroying the handle needs the others done.
class ChildHandle {
 public:
  ChildHandle();
  ChildHandle(ChildHandle&&) noexcept;
  ChildHandle& operator=(ChildHandle&&) noexcept;
  // Closes standard input and the process handle; the process goes on.
  ~ChildHandle();

  std::uint32_t pid() const;
  bool valid() const { return impl_ != nullptr; }

  // Writes every byte, waiting as long as the pipe is full. False when the child's end of the
  // pipe is gone, standard input was closed (also while waiting), or the handle is spent.
  bool write_stdin(std::span<const std::uint8_t> bytes);
  bool write_stdin(std::string_view text);
  // The same, giving up (false) when the bytes were not all accepted within `timeout`; a part
  // may have been written then.
  bool write_stdin_for(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout);
  // Closes standard input, waking a writer that waits.
  void close_stdin();

  // Ends the child's process (SIGKILL) and closes standard input; a child that has already ended
  // counts as success. The handle is spent afterwards: writes fail, the pid stays readable.
  bool kill();

  ChildIdentity identity() const;

  struct Impl;

 private:
  friend struct SpawnAccess;
  std::unique_ptr<Impl> impl_;
};

struct SpawnedChild {
  ChildEvents events;
  ChildHandle child;
};

// Starts the command with its standard input, output and error on pipes. An error when it
// cannot be started: "failed to spawn PROGRAM: " and the system's text.
base::Expected<SpawnedChild> spawn_command(Command command);

// Sets SIGPIPE to be ignored, once per process, so a write to a child that has gone fails
// instead of ending the shell. spawn_command calls it.
void ignore_sigpipe();

}  // namespace dornix::platform
