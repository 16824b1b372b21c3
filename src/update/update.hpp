#pragma once
// The update task: one check at start, the offer, and after an Install answer the download,
// the signature check, the install and the restart, or the failure record and dialog.
#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/core/handle.hpp"
#include "update/manifest.hpp"
#include "update/updater.hpp"

namespace dornix::update {

inline constexpr std::string_view kChangelogOpenFailed = "[updater] failed to open the changelog page: ";
inline constexpr std::string_view kUpdaterFailedReason = "shell_updater_failed";

// What the task needs from the start-up code: the language choice and the failure log.
struct FlowServices {
  std::function<bool(const std::filesystem::path& data_dir)> prefers_spanish;
  std::function<void(const std::filesystem::path& data_dir, std::string_view reason, std::string_view version)>
      record_failure;
};

// The task body, spawned once by the setup step after the backend has started.
void run_update_check(shell::AppHandle app, std::filesystem::path data_dir, FlowServices services);

// From the install decision on.
void install_accepted_update(const shell::AppHandle& app, Updater& updater, const Update& update, bool is_spanish,
                             const std::filesystem::path& data_dir, const FlowServices& services);

}  // namespace dornix::update
