#include "app/failure_log.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "app/failure_log_internal.hpp"

namespace dornix::app {

std::uint64_t epoch_millis(std::chrono::system_clock::time_point when) {
  const auto since = when - std::chrono::system_clock::time_point{};
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string format_startup_failure(const StartupFailure& record) {
  // std::map keeps the keys sorted, whatever order they are added in.
  nlohmann::json object(nlohmann::json::value_t::object);
  object["reason"] = record.reason;
  object["app_version"] = record.app_version;
  object["at"] = record.at;
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

void record_startup_failure(const std::filesystem::path& data_dir, std::string_view reason,
                            std::string_view app_version) noexcept {
  try {
    // An unresolved (empty) folder would put the log in the working folder instead.
    if (data_dir.empty()) return;
    const std::uint64_t at = epoch_millis(std::chrono::system_clock::now());
    const std::string line = format_startup_failure({std::string(app_version), at, std::string(reason)});
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    append_line(data_dir / kStartupFailureFile, line);
  } catch (...) {
    // Never visible to the caller, whose own failure handling goes on.
  }
}

}  // namespace dornix::app
