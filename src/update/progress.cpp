/*
 * Turns update progress into compact JSON events for the pages and decides which download chunks
 * cause one. The throttle sums chunk lengths and hands the running total to its sink, while
 * emit_update_progress serializes a record and sends it.
 */
#include "update/progress.hpp"

#include <limits>

namespace dornix::update {

std::string serialize_update_progress(const UpdateProgress& progress) {
  // Built as text so the members keep their declared order.
  std::string out = "{\"phase\":";
  // dump adds the quotes and escapes; the replace handler substitutes invalid UTF-8, where the
  // default one would throw.
  out += nlohmann::json(progress.phase).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"version\":";
  out += nlohmann::json(progress.version).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"downloaded\":";
  out += std::to_string(progress.downloaded);
  out += ",\"total\":";
  out += progress.total ? std::to_string(*progress.total) : "null";
  out += '}';
  return out;
}

base::Expected<void> emit_update_progress(const shell::AppHandle& app, UpdateProgress progress) {
  // A JSON object of the library would sort the members; the pages get them in declared order.
  return app.emit_serialized(kUpdateProgressEvent, serialize_update_progress(progress));
}

void emit_update_restarting(std::string_view version, const shell::AppHandle& app) {
  (void)emit_update_progress(app, {std::string(kPhaseRestarting), std::string(version), 0, std::nullopt});
}

std::optional<std::uint64_t> parse_announced_size(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. For 18446744073709551615 the last step
    // has n = 1844674407370955161 and digit 5, and the limit is that same n, so it passes; a final
    // 6 lowers the limit by one and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

ProgressThrottle::ProgressThrottle(Emit emit, std::function<Clock::time_point()> now, std::chrono::nanoseconds interval)
    : emit_(std::move(emit)), now_(std::move(now)), interval_(interval) {}

void ProgressThrottle::on_chunk(std::uint64_t length, std::optional<std::uint64_t> announced) {
  const auto now = now_();
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the maximum instead of wrapping to a small count.
  downloaded_ = length > max - downloaded_ ? max : downloaded_ + length;
  // The first chunk is reported whatever the interval.
  bool admit = !last_emit_.has_value();
  if (!admit) {
    const auto elapsed = now > *last_emit_ ? now - *last_emit_ : Clock::duration::zero();
    admit = elapsed >= interval_;
  }
  // Chunks that reach or pass the announced size are reported even within the interval, so the
  // full count is not held back.
  if (!admit && announced && downloaded_ >= *announced) admit = true;
  if (!admit) return;
  last_emit_ = now;
  emit_(downloaded_, announced);
}

}  // namespace dornix::update
