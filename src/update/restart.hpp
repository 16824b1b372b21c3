#pragma once
// Restarting into a freshly installed shell.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/core/handle.hpp"

namespace dornix::update {

// Asks the application to exit, so that its exit clean-up (the backend's process tree among
// it) runs, and then replaces the process with `executable` and `args` (the first being the
// program name). The process keeps its identity, so the new shell does not meet the old one
// at the single-instance guard. Does not return.
[[noreturn]] void restart_app(const shell::AppHandle& app, std::filesystem::path executable,
                              std::vector<std::string> args);

// Replaces the process with `executable` and `args` at once, for a start that finds its install
// updated under it before it has started anything. Returns only when that fails (logged).
void restart_now(const std::filesystem::path& executable, std::vector<std::string> args);

}  // namespace dornix::update
