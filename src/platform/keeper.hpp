#pragma once
// The keeper: a small process between the shell and a child whose whole tree must end with
// the shell. It is the child subreaper of that tree, so every process the child starts stays
// below it whatever it does with its session, group or environment; it reaps the orphans as
// they end, reports the child's own end to the shell, and ends every process below it when
// the shell asks, when the shell's end of its socket closes (the shell died by any means) or
// when its parent-death signal comes.
//
// Started as: dornix-keeper PARENT_PID CGROUP FOLDER PROGRAM ARGV0 [ARGS...] with its standard
// streams handed on to the child and a SOCK_SEQPACKET socket to the shell on kControlFd; the
// child starts in FOLDER unless it is empty. CGROUP is "-", or the descriptor (kCgroupFd) of
// the cgroup.procs file of the tree's own cgroup (platform/tree_cgroup.hpp): the keeper moves
// itself there before it starts the child, so that the whole tree lives in that cgroup.
#include <optional>
#include <string>
#include <string_view>

namespace dornix::platform::keeper {

inline constexpr std::string_view kProgram = "dornix-keeper";
inline constexpr int kControlFd = 3;
inline constexpr int kCgroupFd = 4;
inline constexpr std::string_view kNoCgroup = "-";

// Messages on the socket, one word and an optional number each.
// keeper -> shell: "started PID" (the child's pidfd attached), "failed ERRNO" (the keeper could
// not start the child, and ends), "exited CODE" or "signaled SIGNAL" (the child has ended).
// shell -> keeper: "kill" (the child alone, SIGKILL), "end" (the whole tree, then the keeper).
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kSignaled = "signaled";
inline constexpr std::string_view kKill = "kill";
inline constexpr std::string_view kEnd = "end";

struct Message {
  std::string word;
  std::optional<long long> number;
};

std::string format_message(std::string_view word, std::optional<long long> number = std::nullopt);
// Nothing for a message that is not one word with at most one decimal number after a blank.
std::optional<Message> parse_message(std::string_view text);

// The keeper's body; its exit code.
int run_keeper(int argc, char** argv);

}  // namespace dornix::platform::keeper
