/*
 * Reads process records from /proc and works out which processes descend from a given one.
 * scan_processes lists the numeric entries and reads each through read_proc_stat, which hands the
 * text to parse_proc_stat. descendants_of then works purely on such a list, without touching /proc
 * again. Processes come and go meanwhile, so a list is no exact picture of one moment.
 */
#include "platform/proc_stat.hpp"
#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <string>

namespace dornix::platform {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be the number: "12a" stops at the "a" and fails, and so does an empty
  // text.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "PID (COMM) STATE PPID PGRP SESSION ...": the name may hold blanks and parentheses, so the
  // fields start after the last ")".
  std::size_t open = text.find(" (");
  // In "7 (a) b) S 1" the search from the end finds the bracket before S, so the name's own
  // bracket does no harm.
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  if (!parse_number(text.substr(0, open), stat.pid)) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Field n of the line sits at fields[n - 3]. The start time is field 22, so index 19 must exist,
  // which takes at least 20 fields.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[2], stat.pgid) ||
      !parse_number(fields[3], stat.sid) || !parse_number(fields[19], stat.start_time)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  ssize_t n;
  char buffer[1024];
  {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    do {
      n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
  }
  // A process can end between the open and the read, so a failed or empty read means no record
  // rather than an error.
  if (n <= 0) return std::nullopt;
  return parse_proc_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::vector<ProcStat> scan_processes() {
  std::vector<ProcStat> all;
  DIR* dir = ::opendir("/proc");
  if (!dir) return all;
  while (dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    // Entries such as "self" or "meminfo" are no numbers and are passed over here.
    if (!parse_number(std::string_view(entry->d_name), pid) || pid == 0) continue;
    if (auto stat = read_proc_stat(pid)) all.push_back(*stat);
  }
  ::closedir(dir);
  return all;
}

std::vector<ProcStat> descendants_of(std::uint32_t ancestor, const std::vector<ProcStat>& all) {
  // The map holds pointers into all, which stays unchanged for the whole call.
  std::multimap<std::uint32_t, const ProcStat*> children;
  for (const ProcStat& p : all) children.emplace(p.ppid, &p);
  std::vector<ProcStat> found;
  std::vector<std::uint32_t> todo{ancestor};
  while (!todo.empty()) {
    const std::uint32_t parent = todo.back();
    todo.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      // A parent link that loops back cannot occur in /proc, but a torn scan must not hang.
      if (found.size() > all.size()) return found;
      found.push_back(*it->second);
      todo.push_back(it->second->pid);
    }
  }
  return found;
}

}  // namespace dornix::platform
