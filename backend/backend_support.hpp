// Pieces of the stand-in backend that do not touch the network or the process:
// the test script, static-file resolution and content types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dornix::backend {

// What a test asks the backend to do, read from DORNIX_TEST_BACKEND_SCRIPT.
struct TestScript {
  std::vector<std::string> stdout_lines;  // printed before the listening line
  std::vector<std::string> after_listen;  // printed right after it
  std::vector<std::string> stderr_lines;  // printed on standard error before listening
  // Absent: the normal listening line. Present and empty optional: print none.
  std::optional<std::optional<std::string>> listen_line;
  int spawn_children = 0;
  bool escape_group = false;  // one child leaves the process group
  std::vector<std::string> child_argv{"sleep", "1000"};
  bool ignore_stdin = false;
  std::optional<long> exit_after_ms;
  int exit_code = 0;
  std::vector<std::string> keep_awake_script;  // values printed after KELDA_AGENT_KEEP_AWAKE
  long keep_awake_interval_ms = 100;
  // Daemons: started through a child that makes a session of its own, forks and exits, so
  // they are orphans from the start; optionally with an empty environment.
  int daemons = 0;
  std::vector<std::string> daemon_argv{"sleep", "1000"};
  bool daemon_clear_env = false;
  long stdin_pause_ms = 0;  // standard input is left unread this long
  // Written to standard error after the listening line, in lines of stderr_flood_line.
  long long stderr_flood_bytes = 0;
  std::string stderr_flood_line = "flood 0123456789abcdefghijklmnopqrstuvwxyz";
};

// Parses the script's JSON text; throws std::runtime_error with a readable reason.
TestScript parse_test_script(std::string_view json_text);

// Reads and parses the script file; throws std::runtime_error.
TestScript load_test_script(const std::filesystem::path& file);

enum class Resolve { Found, RedirectToFolder, Forbidden, NotFound };

struct ResolvedPath {
  Resolve outcome = Resolve::NotFound;
  std::filesystem::path file;  // set when found
};

// Maps a decoded request path ("/", "/app.js", "/sub/") to a file inside `root`
// (already canonical). Any ".." segment, NUL or backslash is forbidden, and so is a
// symbolic link that leads outside the folder. A folder gives its index.html.
ResolvedPath resolve_static_path(const std::filesystem::path& root, std::string_view request_path);

// Content type for a file name by its extension; octet-stream when unknown.
std::string content_type_for(const std::filesystem::path& file);

// Parses KELDA_AGENT_PORT: empty or absent means 0 (any port).
std::optional<int> parse_port(const char* text);

}  // namespace dornix::backend
