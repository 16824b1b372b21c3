/*
 * Reads the backend's output lines as typed markers and port numbers, and formats its error output
 * for the log.
 */
#include "app/sidecar_protocol.hpp"

#include "base/text.hpp"

namespace dornix::app {

StdoutLine parse_stdout_line(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  const std::string_view line = base::trim_white_space(text);
  if (line.starts_with(kKeepAwakeMarker)) {
    const std::string_view value = base::trim_white_space(line.substr(kKeepAwakeMarker.size()));
    if (value == "on") return KeepAwakeMarker{true};
    if (value == "off") return KeepAwakeMarker{false};
    // A marker with another value, such as "ON", counts as no marker, so no keep-awake request is
    // sent for it.
    return NoMarker{};
  }
  if (line.starts_with(kListeningMarker))
    return ListeningMarker{std::string(base::trim_white_space(line.substr(kListeningMarker.size())))};
  return NoMarker{};
}

StdoutLine parse_stdout_line(std::span<const unsigned char> bytes) {
  return parse_stdout_line(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus is accepted, so "+8080" gives 8080, while "+" alone gives nothing.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so the value never exceeds 655359 before the check and cannot wrap;
    // "65536" gives nothing.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string format_stderr_echo(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  std::string out(kSidecarEchoPrefix);
  // Only the end is trimmed: indentation survives, and the echo ends in exactly one newline.
  out += base::trim_white_space_end(text);
  out += '\n';
  return out;
}

}  // namespace dornix::app
