// Stand-in for the orchestrator backend that the shell starts as its child: it serves the
// front-end folder on loopback, announces its port, relays keep-awake requests from its
// page and records what the shell tells it. Tests steer it through a JSON script.
#include "backend_http.hpp"
#include "backend_support.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace dornix::backend {
namespace {

using nlohmann::json;

constexpr std::string_view kListeningMarker = "KELDA_AGENT_LISTENING port=";
constexpr std::string_view kKeepAwakeMarker = "KELDA_AGENT_KEEP_AWAKE ";
constexpr std::string_view kStatusMarker = "DORNIX_SHELL_KEEP_AWAKE ";

// Writes whole lines to one descriptor; the lock keeps lines from different threads apart.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void line(std::string_view text) {
    std::string out(text);
    out.push_back('\n');
    std::lock_guard lock(mutex_);
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader has gone; nothing to tell anyone
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// When `pid` started, in clock ticks after boot (0 when it is gone): with the id, it names the
// process for good, since a test may look at the id again after the kernel gave it to another.
long long start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // The fields after the name start with the third, the state; the start time is the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  return std::atoll(field.c_str());
}

json start_ticks_of(const std::vector<pid_t>& pids) {
  json ticks = json::object();
  for (pid_t pid : pids) ticks[std::to_string(pid)] = start_ticks(pid);
  return ticks;
}

long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LineWriter g_stdout{STDOUT_FILENO};
LineWriter g_stderr{STDERR_FILENO};

void diagnostic(const std::string& text) { g_stderr.line("[dornix-backend] " + text); }

// JSON lines for tests. Each line goes out in one write() on an O_APPEND descriptor, so
// lines written by several threads (or processes) never tear.
class Report {
 public:
  void open(const char* path) {
    if (path == nullptr || *path == '\0') return;
    fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) diagnostic(std::string("cannot open the report file: ") + std::strerror(errno));
  }

  void write(const json& event) {
    if (fd_ < 0) return;
    std::string out = event.dump(-1, ' ', false, json::error_handler_t::replace);
    out.push_back('\n');
    ssize_t n;
    do {
      n = ::write(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
  }

 private:
  int fd_ = -1;
};

Report g_report;

// The first reason to stop wins; the main thread waits for it and ends the process.
class ExitLatch {
 public:
  void request(std::string reason, int code, json extra = json::object()) {
    std::lock_guard lock(mutex_);
    if (requested_) return;
    requested_ = true;
    reason_ = std::move(reason);
    code_ = code;
    extra_ = std::move(extra);
    cv_.notify_all();
  }

  [[noreturn]] void wait_and_exit() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return requested_; });
    json event = {{"event", "exit"}, {"reason", reason_}, {"code", code_}};
    event.update(extra_);
    g_report.write(event);
    // Worker threads may sit in blocking reads; leave without unwinding them.
    std::_Exit(code_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool requested_ = false;
  std::string reason_;
  int code_ = 0;
  json extra_;
};

ExitLatch g_exit;

[[noreturn]] void fail_early(const std::string& reason, const std::string& text, int code) {
  diagnostic(text);
  g_exit.request(reason, code);
  g_exit.wait_and_exit();
}

// What the shell last told us on standard input, and what the page last asked for.
class ShellStatus {
 public:
  void record_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    ++lines_;
    last_line_ = line;
    if (line.compare(0, kStatusMarker.size(), kStatusMarker) == 0) status_ = line.substr(kStatusMarker.size());
  }

  void record_request(bool on) {
    std::lock_guard lock(mutex_);
    requested_ = on;
  }

  json to_json() const {
    std::lock_guard lock(mutex_);
    return {{"line", last_line_ ? json(*last_line_) : json(nullptr)},
            {"status", status_ ? json(*status_) : json(nullptr)},
            {"lines", lines_},
            {"keep_awake", requested_}};
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_line_;
  std::optional<std::string> status_;
  long lines_ = 0;
  bool requested_ = false;
};

ShellStatus g_status;

json environment_snapshot() {
  json env = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(item.substr(0, eq));
    if (name.rfind("KELDA_AGENT_", 0) == 0 || name.rfind("DORNIX_TEST_", 0) == 0 || name == "PATH")
      env[name] = std::string(item.substr(eq + 1));
  }
  return env;
}

// Grandchildren for process-tree tests. They get no pipes of ours, so the shell sees our
// streams close when we end, and the signal mask and SIGPIPE disposition are restored.
std::vector<pid_t> spawn_children(const TestScript& script, const sigset_t& original_mask, pid_t& escaped) {
  std::vector<pid_t> pids;
  std::vector<char*> argv;
  for (const auto& arg : script.child_argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (int i = 0; i < script.spawn_children; ++i) {
    const bool escape = script.escape_group && i == 0;
    // The child closes its end once it has left the group, so the report that follows is
    // already true when a reader sees it.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
    platform::UniqueFd ready_read(ends[0]);
    platform::UniqueFd ready_write(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
      diagnostic(std::string("fork failed: ") + std::strerror(errno));
      break;
    }
    if (pid == 0) {
      if (escape) ::setsid();
      ::signal(SIGPIPE, SIG_DFL);
      ::pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
      }
      ::close_range(3, ~0U, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (ready_read) {
      ready_write.reset();
      char byte;
      while (::read(ready_read.get(), &byte, 1) < 0 && errno == EINTR) {}
      ready_read.reset();
    }
    if (escape) escaped = pid;
    pids.push_back(pid);
  }
  return pids;
}

// Orphans from the start: a child makes a session of its own, starts the daemon and exits at
// once; the daemon's process id comes back through a pipe.
std::vector<pid_t> spawn_daemons(const TestScript& script, const sigset_t& original_mask) {
  std::vector<pid_t> pids;
  std::vector<char*> argv;
  for (const auto& arg : script.daemon_argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  for (int i = 0; i < script.daemons; ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) break;
    platform::UniqueFd report_read(ends[0]);
    platform::UniqueFd report_write(ends[1]);
    const pid_t middle = ::fork();
    if (middle < 0) break;
    if (middle == 0) {
      ::setsid();
      const pid_t daemon = ::fork();
      if (daemon == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
          ::dup2(null_fd, STDIN_FILENO);
          ::dup2(null_fd, STDOUT_FILENO);
          ::dup2(null_fd, STDERR_FILENO);
        }
        ::close_range(3, ~0U, 0);
        ::execvpe(argv[0], argv.data(), script.daemon_clear_env ? no_env : environ);
        ::_exit(127);
      }
      (void)!::write(report_write.get(), &daemon, sizeof daemon);
      ::_exit(0);
    }
    report_write.reset();
    pid_t daemon = -1;
    while (::read(report_read.get(), &daemon, sizeof daemon) < 0 && errno == EINTR) {}
    report_read.reset();
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}
    if (daemon > 0) pids.push_back(daemon);
  }
  return pids;
}

// Short lines on standard error as fast as the pipe takes them, with the progress reported
// every 256 KiB, so a test can see where the writes were held back.
void flood_stderr(long long bytes, const std::string& text) {
  const std::string line = text + "\n";
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += line;
  long long written = 0;
  long long lines = 0;
  long long next_report = 256 * 1024;
  while (written < bytes) {
    const long long left_lines =
        (bytes - written + static_cast<long long>(line.size()) - 1) / static_cast<long long>(line.size());
    const std::size_t count =
        static_cast<std::size_t>(std::min<long long>(left_lines, static_cast<long long>(chunk.size() / line.size())));
    std::string_view out(chunk.data(), count * line.size());
    while (!out.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      out.remove_prefix(static_cast<std::size_t>(n));
      written += n;
      if (written >= next_report) {
        g_report.write({{"event", "flood"}, {"written", written}});
        next_report = written + 256 * 1024;
      }
    }
    lines += static_cast<long long>(count);
  }
  g_report.write({{"event", "flood-done"}, {"written", written}, {"lines", lines}});
}

void watch_signals(sigset_t set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {}
  g_exit.request("signal", 0, {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
}

void read_stdin(long pause_ms) {
  if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_exit.request("stdin-error", 1, {{"error", std::strerror(errno)}});
      return;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      g_status.record_line(line);
      g_report.write({{"event", "stdin"}, {"line", line}});
    }
  }
  if (!pending.empty()) {
    g_status.record_line(pending);
    g_report.write({{"event", "stdin"}, {"line", pending}});
  }
  g_exit.request("stdin-closed", 0);
}

void play_keep_awake_script(std::vector<std::string> values, long interval_ms) {
  for (const auto& value : values) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    g_stdout.line(std::string(kKeepAwakeMarker) + value);
  }
}

void send_json(http::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string read_file(const std::filesystem::path& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// What the pages saw, for tests: every event and command answer a page posts is a report
// line. In test mode (a test script is given) a test may also queue commands for a window's
// page, which the page fetches and runs through the shell.
class PageChannel {
 public:
  void enable_commands() { commands_enabled_ = true; }
  bool commands_enabled() const { return commands_enabled_; }

  void queue(const std::string& window, json command) {
    std::lock_guard lock(mutex_);
    queued_[window].push_back(std::move(command));
  }

  json take(const std::string& window) {
    std::lock_guard lock(mutex_);
    json out = json::array();
    auto it = queued_.find(window);
    if (it == queued_.end()) return out;
    for (auto& c : it->second) out.push_back(std::move(c));
    queued_.erase(it);
    return out;
  }

 private:
  bool commands_enabled_ = false;
  std::mutex mutex_;
  std::map<std::string, std::vector<json>> queued_;
};

PageChannel g_pages;

class Frontend {
 public:
  Frontend(std::optional<std::filesystem::path> root, int port, std::string version)
      : root_(std::move(root)), port_(port), version_(std::move(version)) {}

  void install(http::Server& server) {
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
    // Before the body is read: a refused request costs no more than its headers.
    server.set_admission([this](const http::Request& req, http::Response& res) { return admit(req, res); });
    server.Get("/api/info", [this](const http::Request&, http::Response& res) {
      send_json(res, 200, {{"version", version_}, {"port", port_}});
    });
    server.Get("/api/status",
               [](const http::Request&, http::Response& res) { send_json(res, 200, g_status.to_json()); });
    server.Post("/api/page-event", [](const http::Request& req, http::Response& res) {
      const auto body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        send_json(res, 400, {{"error", "expected a JSON object"}});
        return;
      }
      json event = {{"event", "page"}, {"at_ms", monotonic_ms()}};
      event["page"] = body;
      g_report.write(event);
      send_json(res, 200, json::object());
    });
    server.Post("/api/test/command", [](const http::Request& req, http::Response& res) {
      const auto body = json::parse(req.body, nullptr, false);
      if (!g_pages.commands_enabled()) {
        send_json(res, 404, {{"error", "no such endpoint"}});
        return;
      }
      if (body.is_discarded() || !body.is_object() || !body.contains("window") || !body["window"].is_string()) {
        send_json(res, 400, {{"error", "expected {\"window\": ..., \"command\": ..., \"args\": ...}"}});
        return;
      }
      g_pages.queue(body["window"].get<std::string>(), body);
      send_json(res, 200, json::object());
    });
    server.Get("/api/test/commands", [](const http::Request& req, http::Response& res) {
      if (!g_pages.commands_enabled()) {
        send_json(res, 404, {{"error", "no such endpoint"}});
        return;
      }
      send_json(res, 200, g_pages.take(req.get_param_value("window")));
    });
    server.Post("/api/keep-awake", [](const http::Request& req, http::Response& res) {
      const auto body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("on") || !body["on"].is_boolean()) {
        send_json(res, 400, {{"error", "expected {\"on\": true|false}"}});
        return;
      }
      const bool on = body["on"].get<bool>();
      g_status.record_request(on);
      g_stdout.line(std::string(kKeepAwakeMarker) + (on ? "on" : "off"));
      send_json(res, 200, {{"on", on}});
    });
    server.set_fallback_get([this](const http::Request& req, http::Response& res) { serve_file(req, res); });
  }

 private:
  bool host_allowed(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port_);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  // Only our own origin may reach us: a foreign Host means DNS rebinding, and a foreign
  // Origin on a state-changing request means another site's page is driving us.
  bool admit(const http::Request& req, http::Response& res) const {
    if (req.has_header("Host") && !host_allowed(req.get_header_value("Host"))) {
      send_json(res, 403, {{"error", "unexpected Host"}});
      return false;
    }
    if (req.method == "GET" || req.method == "HEAD") return true;
    if (req.has_header("Origin")) {
      const auto origin = req.get_header_value("Origin");
      const std::string prefix = "http://";
      if (origin.rfind(prefix, 0) != 0 || !host_allowed(origin.substr(prefix.size()))) {
        send_json(res, 403, {{"error", "cross-origin request refused"}});
        return false;
      }
    }
    // A JSON content type cannot be sent cross-origin without a preflight, which we never grant.
    if (http::media_type(req.get_header_value("Content-Type")) != "application/json") {
      send_json(res, 415, {{"error", "expected application/json"}});
      return false;
    }
    return true;
  }

  void serve_file(const http::Request& req, http::Response& res) const {
    if (req.path.rfind("/api/", 0) == 0) {
      send_json(res, 404, {{"error", "no such endpoint"}});
      return;
    }
    if (!root_) {
      res.status = 404;
      res.set_content("no front-end folder\n", "text/plain; charset=utf-8");
      return;
    }
    const auto resolved = resolve_static_path(*root_, req.path);
    switch (resolved.outcome) {
      case Resolve::Found: {
        bool ok = false;
        auto body = read_file(resolved.file, ok);
        if (!ok) {
          res.status = 500;
          res.set_content("cannot read the file\n", "text/plain; charset=utf-8");
          return;
        }
        res.status = 200;
        res.set_content(std::move(body), content_type_for(resolved.file).c_str());
        return;
      }
      case Resolve::RedirectToFolder:
        res.set_redirect(req.path + "/", 301);
        return;
      case Resolve::Forbidden:
        res.status = 403;
        res.set_content("forbidden\n", "text/plain; charset=utf-8");
        return;
      case Resolve::NotFound:
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
        return;
    }
  }

  std::optional<std::filesystem::path> root_;
  int port_;
  std::string version_;
};

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

[[noreturn]] void run() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t original_mask;
  // Blocked before any thread starts, so only the watcher ever receives them.
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &original_mask);

  g_report.open(std::getenv("DORNIX_TEST_BACKEND_REPORT"));
  g_report.write({{"event", "env"}, {"env", environment_snapshot()}});

  TestScript script;
  if (const char* path = std::getenv("DORNIX_TEST_BACKEND_SCRIPT"); path != nullptr && *path != '\0') {
    g_pages.enable_commands();
    try {
      script = load_test_script(path);
    } catch (const std::exception& e) {
      fail_early("bad-script", std::string("bad test script: ") + e.what(), 2);
    }
  }

  const auto requested_port = parse_port(std::getenv("KELDA_AGENT_PORT"));
  if (!requested_port) fail_early("bad-port", "KELDA_AGENT_PORT is not a port: " + env_or_empty("KELDA_AGENT_PORT"), 2);

  std::optional<std::filesystem::path> root;
  if (const auto dir = env_or_empty("KELDA_AGENT_FRONTEND_DIR"); !dir.empty()) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dir, ec);
    if (!ec && std::filesystem::is_directory(canonical, ec)) {
      root = canonical;
    } else {
      diagnostic("front-end folder not found: " + dir);
    }
  }

  pid_t escaped = 0;
  const auto children = spawn_children(script, original_mask, escaped);
  std::vector<pid_t> named = children;
  named.push_back(::getpid());
  json pid_event = {{"event", "pid"},
                    {"pid", ::getpid()},
                    {"pgid", ::getpgrp()},
                    {"children", children},
                    {"start_ticks", start_ticks_of(named)}};
  if (escaped != 0) pid_event["escaped"] = escaped;
  g_report.write(pid_event);
  if (script.daemons > 0) {
    const std::vector<pid_t> daemons = spawn_daemons(script, original_mask);
    g_report.write({{"event", "daemons"}, {"pids", daemons}, {"start_ticks", start_ticks_of(daemons)}});
  }

  std::thread(watch_signals, stop_signals).detach();
  if (env_or_empty("KELDA_AGENT_WATCH_STDIN") == "1" && !script.ignore_stdin)
    std::thread(read_stdin, script.stdin_pause_ms).detach();

  // Loopback only: the interface is for the shell's windows on this machine.
  static http::Server server;
  const int port = server.bind("127.0.0.1", *requested_port);
  if (port <= 0) {
    fail_early("bind-failed", "cannot bind 127.0.0.1:" + std::to_string(*requested_port) + ": " + std::strerror(errno),
               1);
  }
  static Frontend frontend(root, port, env_or_empty("KELDA_AGENT_APP_VERSION"));
  frontend.install(server);
  std::thread([] {
    if (!server.run()) g_exit.request("http-failed", 1);
  }).detach();

  for (const auto& line : script.stdout_lines) g_stdout.line(line);
  for (const auto& line : script.stderr_lines) g_stderr.line(line);
  if (!script.listen_line) {
    g_stdout.line(std::string(kListeningMarker) + std::to_string(port));
  } else if (*script.listen_line) {
    g_stdout.line(**script.listen_line);
  }
  for (const auto& line : script.after_listen) g_stdout.line(line);
  g_report.write({{"event", "listening"}, {"port", port}});

  if (!script.keep_awake_script.empty())
    std::thread(play_keep_awake_script, script.keep_awake_script, script.keep_awake_interval_ms).detach();
  if (script.stderr_flood_bytes > 0)
    std::thread(flood_stderr, script.stderr_flood_bytes, script.stderr_flood_line).detach();
  if (script.exit_after_ms) {
    std::thread([ms = *script.exit_after_ms, code = script.exit_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      g_exit.request("exit-after-ms", code);
    }).detach();
  }

  g_exit.wait_and_exit();
}

}  // namespace
}  // namespace dornix::backend

int main() { dornix::backend::run(); }
