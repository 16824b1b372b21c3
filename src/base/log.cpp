/*
 * Builds each diagnostic as one whole line and passes it to the installed sink, or to standard
 * error when there is none.
 */
#include "base/log.hpp"

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/log_internal.hpp"

namespace dornix::base {

namespace {

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    const std::ptrdiff_t n = write_stderr_once(line);
    if (n < 0 && errno == EINTR) continue;
    // Zero or any error but EINTR drops the rest of the line; a partial write loops on with what
    // remains.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

void emit(std::string_view line) {
  LogSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink may itself log or
    // swap sinks without deadlock.
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink)
    sink(line);
  else
    write_stderr(line);
}

}  // namespace

void log(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  line += '\n';
  emit(line);
}

void log_line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') return emit(text);
  std::string line(text);
  line += '\n';
  emit(line);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace dornix::base
