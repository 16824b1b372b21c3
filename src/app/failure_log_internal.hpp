#pragma once
// The start-up failure log's one system call, per system.
#include <filesystem>
#include <string>

namespace dornix::app {

// Appends `line` to the file at `path` (made when missing) in one write, so that records of
// concurrent writers (other runs of the shell) do not interleave inside a line; a write the
// system takes only part of goes on with the rest. Failures are dropped.
void append_line(const std::filesystem::path& path, const std::string& line);

}  // namespace dornix::app
