#pragma once
// The update's progress as the pages see it: the "dornix:update-progress" event, and the
// throttle that keeps the download's events at one per interval.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "shell/core/handle.hpp"

namespace dornix::update {

inline constexpr std::string_view kUpdateProgressEvent = "dornix:update-progress";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseRestarting = "restarting";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::chrono::nanoseconds kProgressEmitInterval = std::chrono::milliseconds(200);

struct UpdateProgress {
  std::string phase;
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// {"phase":..,"version":..,"downloaded":..,"total":..}, members in that order, compact.
std::string serialize_update_progress(const UpdateProgress& progress);

// To every listener of every window.
base::Expected<void> emit_update_progress(const shell::AppHandle& app, UpdateProgress progress);
void emit_update_restarting(std::string_view version, const shell::AppHandle& app);

// The value of a Content-Length header as the throttle uses it: digits with an optional
// leading '+', fitting in 64 bits; anything else is no size.
std::optional<std::uint64_t> parse_announced_size(std::string_view value);

// One download's progress reporting. The clock and the sink are the caller's, so the
// decisions can be driven step by step.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Emit = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

  ProgressThrottle(Emit emit, std::function<Clock::time_point()> now = &Clock::now,
                   std::chrono::nanoseconds interval = kProgressEmitInterval);

  // One body chunk of `length` bytes arrived; emits when the throttle admits it.
  void on_chunk(std::uint64_t length, std::optional<std::uint64_t> announced);

  std::uint64_t downloaded() const { return downloaded_; }

 private:
  Emit emit_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_emit_;
  std::uint64_t downloaded_ = 0;
  std::chrono::nanoseconds interval_;
};

}  // namespace dornix::update
