#pragma once
// What /proc tells about one process (Linux).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// Every process that /proc shows now.
std::vector<ProcStat> scan_processes();

// The processes below `ancestor` in `all`, found by their parent links.
std::vector<ProcStat> descendants_of(std::uint32_t ancestor, const std::vector<ProcStat>& all);

}  // namespace dornix::platform
