#pragma once
// The backend's output line protocol.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace dornix::app {

inline constexpr std::string_view kListeningMarker = "KELDA_AGENT_LISTENING port=";
inline constexpr std::string_view kKeepAwakeMarker = "KELDA_AGENT_KEEP_AWAKE ";
inline constexpr std::string_view kSidecarEchoPrefix = "[sidecar] ";

struct NoMarker {};
struct KeepAwakeMarker {
  bool on;
};
struct ListeningMarker {
  std::string port_text;  // stripped; may be anything
};
using StdoutLine = std::variant<NoMarker, KeepAwakeMarker, ListeningMarker>;

// What a line of the backend's standard output asks for.
StdoutLine parse_stdout_line(std::span<const unsigned char> bytes);
StdoutLine parse_stdout_line(std::string_view bytes);

// An unsigned 16-bit decimal port: an optional '+', then ASCII digits only.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The echo of one standard-error line: "[sidecar] " + the line without trailing white space + LF.
std::string format_stderr_echo(std::string_view bytes);

}  // namespace dornix::app
