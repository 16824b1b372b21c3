#pragma once
// The start-up failure log: "startup-failures.jsonl" in the data folder, one compact JSON
// object per line, only ever appended to. Writing it never fails visibly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dornix::app {

inline constexpr std::string_view kStartupFailureFile = "startup-failures.jsonl";
inline constexpr std::string_view kReasonSidecarSpawnFailed = "shell_sidecar_spawn_failed";
inline constexpr std::string_view kReasonUpdaterFailed = "shell_updater_failed";

struct StartupFailure {
  std::string app_version;
  std::uint64_t at = 0;  // whole milliseconds since the Unix epoch
  std::string reason;
};

// Whole milliseconds since 1970-01-01 UTC, truncated; 0 for any moment before the epoch.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point when);

// The record's line: compact JSON with its keys in ascending order, then a line feed.
// Text that is not valid UTF-8 has each bad sequence replaced by U+FFFD.
std::string format_startup_failure(const StartupFailure& record);

// Appends one record stamped with the current time. Creates the data folder when missing;
// an empty `data_dir` writes nothing.
// Every failure on the way is dropped: nothing is reported, printed or thrown.
void record_startup_failure(const std::filesystem::path& data_dir, std::string_view reason,
                            std::string_view app_version) noexcept;

}  // namespace dornix::app
