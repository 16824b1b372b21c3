#pragma once
// Ending a child together with every process it started. On Linux the shell is a child
// subreaper, so a process whose parent died is re-parented to the shell instead of init and
// can still be found. Every process is signalled through a pidfd opened while its start time
// was checked, so a process id that was freed and reused is never hit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/process.hpp"

namespace dornix::platform {

// The fields of /proc/PID/stat that the shell needs.
struct ProcStat {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::int64_t pgid = 0;
  std::int64_t sid = 0;
  char state = '?';              // 'Z' for a process that has ended and waits to be reaped
  std::uint64_t start_time = 0;  // clock ticks after boot: tells a reused process id apart
};

// Parses the text of /proc/PID/stat; nothing when it is malformed.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
std::optional<ProcStat> read_proc_stat(std::uint32_t pid);

// Makes the calling process a child subreaper; false where the system refuses.
bool become_child_subreaper();

// Ends the child and every process below it, also those that left its process group or
// session and those whose parent has already ended, then waits up to `wait_budget` for them to
// end and reaps those that are the shell's children. The child itself is left for its handle's
// reader to reap. True when every process found has ended within the budget.
bool end_process_tree(const ChildIdentity& root, std::chrono::milliseconds wait_budget);
inline bool end_process_tree(const ChildHandle& child, std::chrono::milliseconds wait_budget) {
  return end_process_tree(child.identity(), wait_budget);
}

}  // namespace dornix::platform
