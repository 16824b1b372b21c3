#pragma once
// The shell's diagnostics: single lines on standard error, each in one write so that lines from
// several threads never interleave. Tests swap the sink to read what was written.
#include <functional>
#include <string>
#include <string_view>

namespace dornix::base {

// Receives whole lines, line feed included.
using LogSink = std::function<void(std::string_view line)>;

// "[TAG] TEXT\n".
void log(std::string_view tag, std::string_view text);
// TEXT as it stands, with a line feed added when it has none (a report of several lines too).
void log_line(std::string_view text);

// Installs `sink` (an empty one restores standard error) and returns the previous one.
LogSink set_log_sink(LogSink sink);

}  // namespace dornix::base
