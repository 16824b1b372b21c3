/*
 * Finds the per-user data folder, the files beside the executable and the command line on Linux.
 * Folders come from the environment first and the password database second, and the resource
 * folder from the path of the running executable. Names supplied by the caller are checked before
 * they are joined, and a failure comes back as an error value.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace dornix::platform {

base::Expected<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  // The identifier must be a single folder name: a slash or a dot name would lead to another
  // folder.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
    return base::Error{"invalid application identifier"};
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are to be ignored, as if unset.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
      const passwd* pw = getpwuid(getuid());
      if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return base::Error{"unknown home directory"};
      // This points into storage that getpwuid reuses, so it is copied into base right away.
      home = pw->pw_dir;
    }
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(identifier);
}

base::Expected<std::filesystem::path> resolve_resource_path(std::string_view relative) {
  std::filesystem::path rel(relative);
  if (rel.is_absolute()) return base::Error{"resource path must be relative"};
  // Compared part by part: "a/../b" is refused although it would stay inside, while "a..b" passes.
  for (const auto& part : rel)
    if (part == "..") return base::Error{"resource path leaves the resource folder"};
  auto exe = current_exe_path();
  if (!exe || !exe->has_parent_path()) return base::Error{"cannot find the resource folder"};
  return exe->parent_path() / rel;
}

std::vector<std::string> collect_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b"; a last one without its NUL
    // still counts.
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::string path_bytes(const std::filesystem::path& path) { return path.native(); }

}  // namespace dornix::platform
