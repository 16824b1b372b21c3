#pragma once
// The Linux install's seams for its tests: the exchange switched off as on a file system
// without it, and a call at each step, where a test can end the process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace dornix::update {

inline constexpr std::string_view kTrashSuffix = ".old";
inline constexpr std::string_view kJournalSuffix = ".swap";

struct InstallHooks {
  bool exchange = true;
  std::function<void(const std::string& step)> at_step;
};

base::Expected<void> install_package_with(std::span<const std::uint8_t> package,
                                          const std::filesystem::path& install_dir, const std::string& executable_name,
                                          std::uint64_t max_bytes, const std::vector<std::string>& required_files,
                                          const InstallHooks& hooks);

base::Expected<bool> tidy_beside_install(const std::filesystem::path& install_dir, const InstallHooks& hooks);

}  // namespace dornix::update
