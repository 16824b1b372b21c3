#pragma once
// The shell's path service and the process's own command line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace dornix::platform {

// The per-user data folder joined with the application identifier:
// $XDG_DATA_HOME (default ~/.local/share) on Linux, the roaming application-data folder on
// Windows. Neither created nor tested.
base::Expected<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

// The shell's resource folder (the folder of the running executable) joined with `relative`,
// which must stay below it.
base::Expected<std::filesystem::path> resolve_resource_path(std::string_view relative);

// The process's command line, program path first.
std::vector<std::string> collect_args();

// Converts a path to text, every part that is not valid UTF-8 read as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path as the narrow file name that C libraries taking UTF-8 names expect: its bytes as
// they are on Linux, UTF-8 on Windows.
std::string path_bytes(const std::filesystem::path& path);

}  // namespace dornix::platform
