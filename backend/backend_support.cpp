/*
 * Turns outside text into checked values: a JSON test script into a TestScript, a request path
 * into a file below a folder, a file extension into a content type, and digits into a port.
 * load_test_script() reads a file and passes its text to parse_test_script(), which draws each
 * field through small typed readers. The script functions report bad input by throwing
 * std::runtime_error, while the path and port functions report it in their return value.
 */
#include "backend_support.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace dornix::backend {
namespace {

using nlohmann::json;

// An absent key and null both give an empty list, so a caller that must tell them from a given
// list has to check for the key itself.
std::vector<std::string> string_list(const json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::runtime_error(std::string(key) + " must be an array of strings");
  for (const auto& item : *it) {
    if (!item.is_string()) throw std::runtime_error(std::string(key) + " must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Gives no value for an absent key or null, leaving the default to the caller. A number written as
// 5.0 is refused, since JSON parsing makes it a floating-point value.
template <typename T>
std::optional<T> number(const json& doc, const char* key, T min, T max) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw std::runtime_error(std::string(key) + " must be an integer");
  const auto value = it->get<long long>();
  // Compared as long long before narrowing; 4294967296 cast to a 32-bit int first would become 0
  // and pass.
  if (value < static_cast<long long>(min) || value > static_cast<long long>(max))
    throw std::runtime_error(std::string(key) + " is out of range");
  return static_cast<T>(value);
}

// Absent and null count as false; the numbers 0 and 1 are refused.
bool flag(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::runtime_error(std::string(key) + " must be true or false");
  return it->get<bool>();
}

// True when `inner` lies in `root` or is `root` itself (both canonical).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& inner) {
  // Compares whole path components, not characters, so "/srv/www2" is not taken to lie in
  // "/srv/www".
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

}  // namespace

// Stops at the first bad field. Keys it does not know are ignored.
TestScript parse_test_script(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::parse_error& e) {
    throw std::runtime_error(std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw std::runtime_error("the script must be a JSON object");

  TestScript script;
  script.stdout_lines = string_list(doc, "stdout");
  script.after_listen = string_list(doc, "after_listen");
  script.stderr_lines = string_list(doc, "stderr");
  // Three cases are kept apart: no key leaves the outer optional unset, null sets it to an empty
  // inner one, and a string fills both. The explicit inner type matters, as assigning a plain
  // std::nullopt would clear the outer optional.
  if (auto it = doc.find("listen_line"); it != doc.end()) {
    if (it->is_null()) {
      script.listen_line = std::optional<std::string>{};
    } else if (it->is_string()) {
      script.listen_line = std::optional<std::string>{it->get<std::string>()};
    } else {
      throw std::runtime_error("listen_line must be a string or null");
    }
  }
  script.spawn_children = number<int>(doc, "spawn_children", 0, 64).value_or(0);
  script.escape_group = flag(doc, "escape_group");
  // An absent key keeps the default command. A present but empty list, or null, is refused because
  // there would be no program to start.
  if (doc.contains("child_argv")) {
    script.child_argv = string_list(doc, "child_argv");
    if (script.child_argv.empty()) throw std::runtime_error("child_argv must not be empty");
  }
  script.ignore_stdin = flag(doc, "ignore_stdin");
  // Has no fallback, so 0 stays distinct from an absent key. The upper bound is 24 hours in
  // milliseconds.
  script.exit_after_ms = number<long>(doc, "exit_after_ms", 0, 86'400'000L);
  script.exit_code = number<int>(doc, "exit_code", 0, 255).value_or(0);
  script.keep_awake_script = string_list(doc, "keep_awake_script");
  // The fallback overwrites the default in TestScript, so the two values of 100 must be changed
  // together.
  script.keep_awake_interval_ms = number<long>(doc, "keep_awake_interval_ms", 0, 3'600'000L).value_or(100);
  script.daemons = number<int>(doc, "daemons", 0, 64).value_or(0);
  if (doc.contains("daemon_argv")) {
    script.daemon_argv = string_list(doc, "daemon_argv");
    if (script.daemon_argv.empty()) throw std::runtime_error("daemon_argv must not be empty");
  }
  script.daemon_clear_env = flag(doc, "daemon_clear_env");
  script.stdin_pause_ms = number<long>(doc, "stdin_pause_ms", 0, 3'600'000L).value_or(0);
  // The upper bound, 1 << 34, is 17179869184 bytes, or 16 GiB.
  script.stderr_flood_bytes = number<long long>(doc, "stderr_flood_bytes", 0, 1LL << 34).value_or(0);
  if (auto it = doc.find("stderr_flood_line"); it != doc.end()) {
    // Unlike the other fields, null is refused here.
    if (!it->is_string() || it->get<std::string>().find('\n') != std::string::npos)
      throw std::runtime_error("stderr_flood_line must be a string without a line feed");
    script.stderr_flood_line = it->get<std::string>();
  }
  return script;
}

// An empty file gives empty text, which the parser then refuses as not being JSON.
TestScript load_test_script(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_test_script(text.str());
}

// Works in two stages: the text of the path is checked by segment, then canonical() follows the
// links on disk and the result is compared with `root`. The second stage is needed because a
// harmless-looking name may be a link.
ResolvedPath resolve_static_path(const std::filesystem::path& root, std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return {Resolve::Forbidden, {}};
  if (request_path.find('\0') != std::string_view::npos || request_path.find('\\') != std::string_view::npos)
    return {Resolve::Forbidden, {}};

  std::filesystem::path relative;
  std::size_t start = 1;
  while (start <= request_path.size()) {
    // The last segment has no slash after it, so npos is cut to the length. "/a//b/" gives "a",
    // "", "b" and "", and skipping the empty ones leaves "a/b".
    const auto end = std::min(request_path.find('/', start), request_path.size());
    const auto segment = request_path.substr(start, end - start);
    if (segment == "..") return {Resolve::Forbidden, {}};
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    start = end + 1;
  }

  std::error_code ec;
  // canonical() fails for a path that does not exist, which is how a missing file is noticed.
  auto target = std::filesystem::canonical(root / relative, ec);
  if (ec) return {Resolve::NotFound, {}};
  // A link inside the folder must not lead out of it.
  if (!is_within(root, target)) return {Resolve::Forbidden, {}};

  if (std::filesystem::is_directory(target, ec)) {
    // Without the final slash a browser would resolve "x.js" on the page "/sub" to "/x.js" instead
    // of "/sub/x.js".
    if (request_path.back() != '/') return {Resolve::RedirectToFolder, {}};
    // index.html may itself be a link, so it is resolved and compared with the root again.
    target = std::filesystem::canonical(target / "index.html", ec);
    if (ec) return {Resolve::NotFound, {}};
    if (!is_within(root, target)) return {Resolve::Forbidden, {}};
  }
  // Leaves out sockets, pipes and devices, and also a folder that is named index.html.
  if (!std::filesystem::is_regular_file(target, ec)) return {Resolve::NotFound, {}};
  return {Resolve::Found, target};
}

std::string content_type_for(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  }};
  // Only the last extension counts, so "app.js.map" is looked up as ".map".
  std::string ext = file.extension().string();
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [known, type] : types) {
    if (ext == known) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<int> parse_port(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  int value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so the value never goes beyond 655359 and cannot overflow, however
    // long the text. "65536" fails on its last digit.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace dornix::backend
