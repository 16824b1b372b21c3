#pragma once
// The one step of the restart that differs per system.
#include <filesystem>
#include <string>
#include <vector>

namespace dornix::update {

// Starts `executable` with `args` (the program name first) once this process's exit clean-up
// has run; reports a failure on the log and returns.
void start_new_version(const std::filesystem::path& executable, std::vector<std::string>& args);

}  // namespace dornix::update
