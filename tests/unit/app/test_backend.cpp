// Drives the built stand-in backend as the shell does: environment, three pipes, the
// listening line, HTTP on loopback, status lines on standard input, the report file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace platform = dornix::platform;
namespace test = dornix::test;
using test::connect_loopback;
using test::free_port;
using test::http_request;
using test::write_file;

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Upper bound for the polling done in these tests. A wait returns as soon as its condition holds,
// so the full time is spent only on a failure.
constexpr auto kTimeout = 10s;
// Accepts plain digits and nothing around them: "port=8123" captures 8123, while "port=+8123" does
// not match.
const std::regex kListeningLine(R"(^KELDA_AGENT_LISTENING port=([0-9]+)$)");

// The stand-in backend with its three pipes, in a clean environment that still has PATH.
class BackendProcess : public test::Child {
 public:
  // emplace leaves a PATH that the caller already put into `env` as it is. No other variable of
  // the test process is added here.
  void start(const Env& env) {
    Env all = env;
    if (const char* path = std::getenv("PATH")) all.emplace("PATH", path);
    Child::start({DORNIX_BIN_DIR "/dornix-backend"}, all);
  }

  // The wait looks for the prefix alone and the full form is checked afterwards. A malformed
  // announcement therefore gives none at once, where waiting for the full form would run into the
  // timeout.
  std::optional<int> wait_for_port() {
    const auto line = wait_for_line([](const std::string& l) { return l.rfind("KELDA_AGENT_LISTENING", 0) == 0; });
    std::smatch m;
    if (!line || !std::regex_match(*line, m, kListeningLine)) return std::nullopt;
    return std::stoi(m[1]);
  }
};

// The table in as few reads as the kernel allows: it is rebuilt between reads, so a table
// read in small pieces while other tests open and close sockets repeats or drops rows.
std::string read_socket_table(const char* table) {
  // A table that cannot be opened reads as empty text, which the caller sees as no listening
  // sockets.
  const platform::UniqueFd fd(::open(table, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  // 4 << 20 is 4,194,304 bytes, meant to take the rows in large pieces.
  std::vector<char> buf(std::size_t{4} << 20);
  ssize_t n;
  while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0) text.append(buf.data(), static_cast<std::size_t>(n));
  return text;
}

// Local addresses of the TCP sockets listening on `port`, as /proc/net/tcp writes them. The
// union of a few reads, so that a row dropped by one read is still seen.
std::set<std::string> listening_addresses(const char* table, int port) {
  std::set<std::string> found;
  char wanted[8];
  // The table writes ports as four upper-case hexadecimal digits, so 8080 is looked for as
  // ":1F90". Eight bytes hold the colon, the four digits and the terminator.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (int pass = 0; pass < 3; ++pass) {
    std::istringstream in(read_socket_table(table));
    std::string line;
    // The first line holds the column titles, not a socket.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      // State 0A is the listening state. Without this check, connections already accepted on the
      // same local port would count as well. The port is compared from its colon on, and what
      // stands before the colon is the address that goes into the set.
      if (state == "0A" && colon != std::string::npos && local.substr(colon) == wanted)
        found.insert(local.substr(0, colon));
    }
  }
  return found;
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each file has content of its own, so a test can tell from a reply which one was served.
    // secret.txt lies beside dist, not in it, and must never show up in a reply.
    write_file(dir_ / "dist/index.html", "<!doctype html><title>t</title>index-marker");
    write_file(dir_ / "dist/app.js", "console.log('app-marker');");
    write_file(dir_ / "dist/style.css", "body{}");
    write_file(dir_ / "dist/sub/index.html", "sub-marker");
    write_file(dir_ / "secret.txt", "TOP-SECRET");
    // The link's target is resolved from the folder of the link, so it points at secret.txt one
    // level above dist.
    fs::create_symlink("../secret.txt", dir_ / "dist/leak.txt");
  }

  // Runs before the fixture's members are destroyed, so the report file is still there to read.
  // Since report() checks each line it parses, every test of this fixture also ends with a check
  // that the report is well formed.
  void TearDown() override {
    // Grandchildren outlive the backend's group when they escaped it; end them by pid.
    for (const auto& event : report())
      if (event.value("event", "") == "pid")
        for (const auto& child : event["children"]) ::kill(child.get<pid_t>(), SIGKILL);
  }

  // With port 0 the backend chooses the port itself, and the tests learn it from the listening
  // line. Tests change entries of the returned copy before they start the process.
  std::map<std::string, std::string> base_env() const {
    return {{"KELDA_AGENT_PORT", "0"},
            {"KELDA_AGENT_WATCH_STDIN", "1"},
            {"KELDA_AGENT_FRONTEND_DIR", (dir_ / "dist").string()},
            {"KELDA_AGENT_APP_VERSION", "0.1.23"},
            {"DORNIX_TEST_BACKEND_REPORT", report_path().string()}};
  }

  // Writes the script before returning, so it is in place when the backend starts. Each call
  // overwrites the same file, so the script of an earlier call is gone.
  std::map<std::string, std::string> env_with_script(const json& script) const {
    write_file(dir_ / "script.json", script.dump());
    auto env = base_env();
    env["DORNIX_TEST_BACKEND_SCRIPT"] = (dir_ / "script.json").string();
    return env;
  }

  fs::path report_path() const { return dir_ / "report.jsonl"; }

  // Gives the events in file order, and an empty list when there is no report yet. A broken line
  // is a test failure but does not hide the lines after it.
  std::vector<json> report() const {
    std::vector<json> events;
    std::ifstream in(report_path());
    std::string line;
    while (std::getline(in, line)) {
      // The last argument turns exceptions off: text that is not JSON gives a discarded value,
      // which is checked below.
      auto event = json::parse(line, nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << "torn or broken report line: " << line;
      if (!event.is_discarded()) events.push_back(std::move(event));
    }
    return events;
  }

  // Reads the whole report again on each try and gives the first event of that name, or none at
  // the timeout. Events left by an earlier process in the same file would be found too.
  std::optional<json> wait_for_report_event(const std::string& name) const {
    std::optional<json> found;
    test::wait_until(
        [&] {
          for (const auto& event : report())
            if (event.value("event", "") == name) {
              // Copied, because the list that report() returned lives only as long as this loop.
              found = event;
              break;
            }
          return found.has_value();
        },
        kTimeout);
    return found;
  }

  // The order of these members matters. dir_ is built from temp_, and destruction runs backwards,
  // so backend_ goes before the folder that its process serves and reports into.
  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
  BackendProcess backend_;
};

TEST_F(BackendTest, ServesTheFrontendFolderOnLoopbackOnly) {
  backend_.start(base_env());
  const auto port = backend_.wait_for_port();
  ASSERT_TRUE(port) << backend_.stderr_text();
  ASSERT_GT(*port, 0);

  EXPECT_EQ(listening_addresses("/proc/net/tcp", *port), std::set<std::string>{"0100007F"});
  EXPECT_TRUE(listening_addresses("/proc/net/tcp6", *port).empty());

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // An empty type skips the check of the content type. An empty body matches any reply, since
  // searching for "" succeeds at position 0.
  const std::vector<Case> cases = {
      {"/", 200, "text/html", "index-marker"},
      {"/index.html", 200, "text/html", "index-marker"},
      {"/app.js", 200, "text/javascript", "app-marker"},
      {"/style.css", 200, "text/css", "body{}"},
      {"/sub/", 200, "text/html", "sub-marker"},
      {"/sub/./index.html", 200, "text/html", "sub-marker"},
      {"/missing.txt", 404, "", ""},
      {"/api/unknown", 404, "application/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = http_request(*port, "GET", c.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (!c.type.empty()) {
      // Compares only the beginning, so "text/html; charset=utf-8" passes for "text/html".
      EXPECT_EQ(reply->header("content-type").rfind(c.type, 0), 0u) << reply->header("content-type");
    }
    EXPECT_NE(reply->body.find(c.body), std::string::npos);
  }

  // A folder named without its final slash is redirected and not served in place; relative links
  // in its page would otherwise resolve against the parent.
  const auto folder = http_request(*port, "GET", "/sub");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 301);
  EXPECT_EQ(folder->header("location"), "/sub/");

  // The paths try plain dot segments, percent-encoded dots and slashes in both letter cases, and
  // the symbolic link. http_request does not normalise targets, so the server gets them as written
  // here.
  for (const std::string path : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
                                 "/sub/%2E%2E/%2e%2e/secret.txt", "/leak.txt"}) {
    SCOPED_TRACE(path);
    const auto reply = http_request(*port, "GET", path);
    if (!reply) continue;  // a dropped connection leaks nothing either
    EXPECT_GE(reply->status, 400);
    EXPECT_EQ(reply->body.find("TOP-SECRET"), std::string::npos);
  }
}

TEST_F(BackendTest, ApiGivesInfoAndRelaysKeepAwakeOnlyForItsOwnOrigin) {
  auto env = base_env();
  // Differs from the value in base_env(), so the reply has to follow the environment and not a
  // constant.
  env["KELDA_AGENT_APP_VERSION"] = "9.8.7";
  backend_.start(env);
  const auto port = backend_.wait_for_port();
  ASSERT_TRUE(port) << backend_.stderr_text();

  const auto info = http_request(*port, "GET", "/api/info");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200);
  const auto body = json::parse(info->body);
  EXPECT_EQ(body["version"], "9.8.7");
  EXPECT_EQ(body["port"], *port);

  const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(*port);
  const std::string json_type = "Content-Type: application/json";
  // A lost reply counts as -1, which equals no expected status. With `host` false the default Host
  // line is left out, so that a row can bring its own.
  const auto post = [&](const std::vector<std::string>& headers, const std::string& text, bool host = true) {
    const auto reply = http_request(*port, "POST", "/api/keep-awake", headers, text, host);
    return reply ? reply->status : -1;
  };

  EXPECT_EQ(post({json_type, own_origin}, R"({"on":true})"), 200);
  struct Refused {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    int status;
    bool host = true;
  };
  // The rows with a well-formed body all ask for "off". If one got through, it would add an "off"
  // line to the sequence compared below.
  const std::vector<Refused> refused = {
      {"not JSON", {json_type}, "on", 400},
      {"on is not a bool", {json_type}, R"({"on":"yes"})", 400},
      {"no on", {json_type}, R"({})", 400},
      {"text body", {"Content-Type: text/plain"}, R"({"on":false})", 415},
      {"a type that only begins like JSON", {"Content-Type: application/jsonx"}, R"({"on":false})", 415},
      {"a JSON suffix type", {"Content-Type: application/json-patch+json"}, R"({"on":false})", 415},
      {"foreign origin", {json_type, "Origin: http://evil.example"}, R"({"on":false})", 403},
      {"null origin", {json_type, "Origin: null"}, R"({"on":false})", 403},
      {"foreign host", {json_type, "Host: evil.example:" + std::to_string(*port)}, R"({"on":false})", 403, false},
  };
  for (const auto& r : refused) EXPECT_EQ(post(r.headers, r.body, r.host), r.status) << r.what;
  // The media type is matched whole, in any letter case, with or without parameters.
  EXPECT_EQ(post({"Content-Type: Application/JSON ; charset=utf-8"}, R"({"on":true})"), 200);
  EXPECT_EQ(post({json_type}, R"({"on":false})"), 200);

  std::vector<std::string> seen;
  // The predicate collects as it goes and is done at the third request line, one for each accepted
  // post. A refused post that was relayed would stand between them: after the first "on" would
  // come an "off", and the comparison would fail.
  ASSERT_TRUE(backend_.wait_for_line([&](const std::string& line) {
    if (line.rfind("KELDA_AGENT_KEEP_AWAKE ", 0) == 0) seen.push_back(line);
    return seen.size() == 3;
  }));
  // A refused request never reaches the shell.
  EXPECT_EQ(seen, (std::vector<std::string>{"KELDA_AGENT_KEEP_AWAKE on", "KELDA_AGENT_KEEP_AWAKE on",
                                            "KELDA_AGENT_KEEP_AWAKE off"}));

  backend_.write_stdin("DORNIX_SHELL_KEEP_AWAKE active\n");
  json status;
  // The line on standard input and the HTTP requests take different ways into the backend, so the
  // new status may show only after a few requests. A lost reply returns true to end the wait
  // early; `answered` then tells that case apart from a timeout.
  bool answered = true;
  test::wait_until(
      [&] {
        const auto reply = http_request(*port, "GET", "/api/status");
        answered = reply.has_value();
        if (!answered) return true;
        status = json::parse(reply->body);
        return status["status"] == "active";
      },
      kTimeout);
  ASSERT_TRUE(answered);
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["line"], "DORNIX_SHELL_KEEP_AWAKE active");
  // The shell's answer and the backend's own wish are separate: the status is active although the
  // last accepted request was "off".
  EXPECT_EQ(status["keep_awake"], false);
}

TEST_F(BackendTest, RecordsEnvironmentAndStdinAndExitsWhenStdinCloses) {
  auto env = base_env();
  // The report is expected to hold the first two of these variables and to leave out the third.
  env["KELDA_AGENT_DATA_DIR"] = "/data/dornix";
  env["DORNIX_TEST_EXTRA"] = "x";
  env["UNRELATED_VARIABLE"] = "y";
  backend_.start(env);
  ASSERT_TRUE(backend_.wait_for_port()) << backend_.stderr_text();

  // The last piece has no line feed, and closing the input is what ends it. It must still be
  // reported as a line.
  backend_.write_stdin("DORNIX_SHELL_KEEP_AWAKE idle\nDORNIX_SHELL_KEEP_AWAKE active\nno line feed");
  backend_.close_stdin();
  const auto status = backend_.wait_for_exit();
  ASSERT_TRUE(status) << "the backend kept running after its standard input closed";
  // WIFEXITED rules out death by a signal, for which WEXITSTATUS would mean nothing.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  std::vector<std::string> stdin_lines;
  std::optional<json> env_event, pid_event, exit_event;
  // One pass sorts the events by kind. Lines of standard input are gathered in order; of the other
  // kinds the last event wins.
  for (const auto& event : report()) {
    const auto kind = event.value("event", "");
    if (kind == "env") env_event = event["env"];
    if (kind == "pid") pid_event = event;
    if (kind == "exit") exit_event = event;
    if (kind == "stdin") stdin_lines.push_back(event["line"]);
  }
  ASSERT_TRUE(env_event && pid_event && exit_event);
  EXPECT_EQ((*env_event)["KELDA_AGENT_DATA_DIR"], "/data/dornix");
  EXPECT_EQ((*env_event)["KELDA_AGENT_PORT"], "0");
  EXPECT_EQ((*env_event)["DORNIX_TEST_EXTRA"], "x");
  EXPECT_TRUE(env_event->contains("PATH"));
  EXPECT_FALSE(env_event->contains("UNRELATED_VARIABLE"));
  EXPECT_EQ((*pid_event)["pid"], backend_.pid());
  // A group id equal to the process id shows that the backend leads a process group of its own.
  EXPECT_EQ((*pid_event)["pgid"], backend_.pid());
  EXPECT_EQ(stdin_lines, (std::vector<std::string>{"DORNIX_SHELL_KEEP_AWAKE idle", "DORNIX_SHELL_KEEP_AWAKE active",
                                                   "no line feed"}));
  EXPECT_EQ((*exit_event)["reason"], "stdin-closed");
}

TEST_F(BackendTest, ExitsCleanlyOnStopSignals) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    // Both rounds write to the same report path. Without this, the second round could find the
    // SIGTERM exit event of the first.
    std::filesystem::remove(report_path());
    BackendProcess backend;
    backend.start(base_env());
    ASSERT_TRUE(backend.wait_for_port()) << backend.stderr_text();
    ::kill(backend.pid(), sig);
    const auto status = backend.wait_for_exit();
    ASSERT_TRUE(status);
    // A normal exit with 0 shows that the backend handled the signal; the default action would
    // have killed it, and WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const auto exit_event = wait_for_report_event("exit");
    ASSERT_TRUE(exit_event);
    EXPECT_EQ((*exit_event)["reason"], "signal");
    EXPECT_EQ((*exit_event)["signal"], name);
  }
}

TEST_F(BackendTest, FixedPortIsHonouredAndABadOneRefused) {
  const int wanted = free_port();
  {
    // The block destroys this backend before the refused ports are tried.
    auto env = base_env();
    env["KELDA_AGENT_PORT"] = std::to_string(wanted);
    BackendProcess backend;
    backend.start(env);
    // No port at all also fails here, since an empty optional never equals a number.
    EXPECT_EQ(backend.wait_for_port(), wanted) << backend.stderr_text();
  }
  // Text that is no number, a number above 65535, and a negative one.
  for (const std::string bad : {"abc", "70000", "-1"}) {
    SCOPED_TRACE(bad);
    auto env = base_env();
    env["KELDA_AGENT_PORT"] = bad;
    BackendProcess backend;
    backend.start(env);
    const auto status = backend.wait_for_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    // No line at all may come out, so the shell cannot take a failed start for a listening one.
    // The message must name the variable at fault.
    EXPECT_TRUE(backend.stdout_lines().empty());
    EXPECT_NE(backend.stderr_text().find("KELDA_AGENT_PORT"), std::string::npos);
  }
}

TEST_F(BackendTest, ScriptPrintsKeepAwakeRequestsAfterListening) {
  backend_.start(env_with_script({{"keep_awake_script", {"on", "off", "on"}}, {"keep_awake_interval_ms", 10}}));
  std::vector<std::string> seen;
  ASSERT_TRUE(backend_.wait_for_line([&](const std::string& line) {
    // Takes every line, not just the requests, so anything printed before the announcement would
    // land in seen[0]. Four lines are the announcement and the three scripted requests.
    seen.push_back(line);
    return seen.size() == 4;
  })) << backend_.stderr_text();
  EXPECT_TRUE(std::regex_match(seen[0], kListeningLine)) << seen[0];
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
            (std::vector<std::string>{"KELDA_AGENT_KEEP_AWAKE on", "KELDA_AGENT_KEEP_AWAKE off",
                                      "KELDA_AGENT_KEEP_AWAKE on"}));
}

TEST_F(BackendTest, ScriptShapesTheAnnouncement) {
  struct Case {
    const char* what;
    json listen_line;
    std::optional<std::string> expected;
  };
  // A JSON null suppresses the line, while a text is printed word for word, even one that
  // wait_for_port() would refuse.
  const std::vector<Case> cases = {
      {"null prints none", nullptr, std::nullopt},
      {"a text replaces it", "KELDA_AGENT_LISTENING port=+8123", "KELDA_AGENT_LISTENING port=+8123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BackendProcess backend;
    backend.start(env_with_script({{"stdout", {"before"}},
                                   {"after_listen", {"after"}},
                                   {"stderr", {"to-stderr"}},
                                   {"listen_line", c.listen_line}}));
    // "after" is printed behind the place of the announcement. Once it has arrived, a missing
    // announcement is really missing and not merely late.
    ASSERT_TRUE(backend.wait_for_line([](const std::string& l) { return l == "after"; })) << backend.stderr_text();
    // The null row expects "before", "after"; the text row has the replacement line between them.
    std::vector<std::string> expected{"before"};
    if (c.expected) expected.push_back(*c.expected);
    expected.push_back("after");
    EXPECT_EQ(backend.stdout_lines(), expected);
    const auto deadline = Clock::now() + kTimeout;
    // Standard error is a pipe of its own, so its text may arrive later than "after" on standard
    // output. The loop pumps until the text is there or pump() gives up.
    while (backend.stderr_text().find("to-stderr\n") == std::string::npos && backend.pump(deadline)) {}
    EXPECT_NE(backend.stderr_text().find("to-stderr\n"), std::string::npos);
  }
}

TEST_F(BackendTest, ScriptSpawnsGrandchildrenOneOutsideTheGroup) {
  // The children sleep for a minute, well beyond the checks below. One is to leave the backend's
  // process group, and TearDown ends both by the pids in the report.
  backend_.start(env_with_script({{"spawn_children", 2}, {"escape_group", true}, {"child_argv", {"sleep", "60"}}}));
  ASSERT_TRUE(backend_.wait_for_port()) << backend_.stderr_text();
  const auto event = wait_for_report_event("pid");
  ASSERT_TRUE(event);
  const auto children = (*event)["children"].get<std::vector<pid_t>>();
  ASSERT_EQ(children.size(), 2u);
  const pid_t escaped = (*event)["escaped"].get<pid_t>();
  for (const pid_t child : children) {
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(child, 0), 0) << "child " << child << " is not running";
    if (child == escaped)
      EXPECT_NE(::getpgid(child), backend_.pid());
    else
      EXPECT_EQ(::getpgid(child), backend_.pid());
  }
  // If `escaped` were none of the children, the loop above would never have taken the branch for a
  // child outside the group.
  EXPECT_NE(std::find(children.begin(), children.end(), escaped), children.end());
}

TEST_F(BackendTest, ScriptExitsEarlyWithItsCode) {
  backend_.start(env_with_script({{"exit_after_ms", 50}, {"exit_code", 3}}));
  const auto status = backend_.wait_for_exit();
  ASSERT_TRUE(status);
  // The code 3 comes from the script. It differs from 0, a clean stop, and from 2, which the
  // backend gives for a bad script.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  const auto exit_event = wait_for_report_event("exit");
  ASSERT_TRUE(exit_event);
  EXPECT_EQ((*exit_event)["reason"], "exit-after-ms");
}

TEST_F(BackendTest, ScriptCanLeaveStdinUnread) {
  backend_.start(env_with_script({{"ignore_stdin", true}}));
  ASSERT_TRUE(backend_.wait_for_port()) << backend_.stderr_text();
  backend_.write_stdin("DORNIX_SHELL_KEEP_AWAKE idle\n");
  backend_.close_stdin();
  // Only a short wait is possible for something that must not happen. Compare
  // RecordsEnvironmentAndStdinAndExitsWhenStdinCloses, where the same close ends the process.
  EXPECT_FALSE(backend_.wait_for_exit(300ms)) << "closing an unread standard input ended the backend";
  for (const auto& event : report()) EXPECT_NE(event.value("event", ""), "stdin");
}

TEST_F(BackendTest, BadScriptStopsTheBackendWithAReason) {
  // The first text is not JSON. The next three are objects with a value of the wrong type for its
  // key, and the last is valid JSON but no object.
  for (const std::string text : {"not json", R"({"listen_line": 5})", R"({"spawn_children": "two"})",
                                 R"({"stdout": "one line"})", R"([1, 2])"}) {
    SCOPED_TRACE(text);
    write_file(dir_ / "bad.json", text);
    auto env = base_env();
    env["DORNIX_TEST_BACKEND_SCRIPT"] = (dir_ / "bad.json").string();
    BackendProcess backend;
    backend.start(env);
    const auto status = backend.wait_for_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    // A bad script must stop the backend before it announces anything.
    EXPECT_TRUE(backend.stdout_lines().empty());
    EXPECT_NE(backend.stderr_text().find("bad test script"), std::string::npos) << backend.stderr_text();
  }
}

struct Streamed {
  std::string answer;    // what came back before the connection ended
  // Counts the head as well as the generated bytes, as far as the local kernel accepted them. It
  // can therefore run ahead of what the server has read by the size of the socket buffers.
  std::size_t sent = 0;  // bytes of the request the server took before answering
};

// Sends `head` and then `total` bytes made by `fill` as fast as the server takes them, and
// stops sending as soon as an answer arrives; then reads the answer to its end.
Streamed stream_request(int port, const std::string& head, std::size_t total,
                        const std::function<std::string(std::size_t offset)>& fill) {
  Streamed out;
  const int fd = connect_loopback(port);
  // A failed connection gives an empty answer, which status_of() turns into -1.
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The socket is non-blocking from here on, so that a full send buffer cannot keep the loop from
  // noticing an early answer.
  std::string pending = head;
  std::size_t made = 0;
  bool sending = true;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    // A new piece is made only when the last one has gone out whole, so `total` may be passed by
    // part of a piece. With 300,000,000 bytes in pieces of 1,048,576, the 287th piece brings
    // `made` to 300,941,312.
    if (sending && pending.empty() && made < total) {
      pending = fill(made);
      made += pending.size();
    }
    if (sending && pending.empty()) sending = false;  // all sent: wait for the answer
    // Room to write is asked for only while there is something to send. An idle socket is nearly
    // always writable, and poll would then return at once and keep the loop spinning.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    // Reading comes before sending, so that an answer stops the upload before another piece goes
    // out. Hang-up and error are also handled here, because recv tells them apart from data.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.answer.append(buf, static_cast<std::size_t>(n));
        sending = false;
        continue;
      }
      // Zero is the orderly end of the answer, and a real error ends it too. EAGAIN and EINTR only
      // mean that nothing could be read this time.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.sent += static_cast<std::size_t>(n);
        // send may take just part of the piece; the rest stays in `pending` for the next round.
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped taking it; its answer may still be there
      }
    }
  }
  ::close(fd);
  return out;
}

// "HTTP/1.1 413 Payload Too Large" gives 413. An empty or unreadable answer gives -1, which no
// case expects.
int status_of(const std::string& answer) {
  int status = -1;
  if (std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status) != 1) return -1;
  return status;
}

TEST_F(BackendTest, OversizedRequestsAreRefusedWithoutBeingReadWhole) {
  backend_.start(base_env());
  const auto port = backend_.wait_for_port();
  ASSERT_TRUE(port) << backend_.stderr_text();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  // The head announces this size in Content-Length, so the server can refuse the body before any
  // of it arrives.
  constexpr std::size_t kBody = 300'000'000;
  // Far beyond what the kernel buffers between the two ends (a few MiB on loopback).
  constexpr std::size_t kHeaders = 64 * 1024 * 1024;
  struct Case {
    const char* what;
    std::string head;
    std::size_t total;
    // Makes the next piece from the number of bytes made so far. The second case uses that offset
    // to give each header line a name of its own.
    std::function<std::string(std::size_t)> fill;
    int status;
  };
  const std::vector<Case> cases = {
      {"a 300 MB body",
       "POST /api/keep-awake HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
       kBody, [](std::size_t) { return std::string(1 << 20, ' '); }, 413},
      {"header lines without end", "GET /api/info HTTP/1.1\r\n" + host, kHeaders,
       [](std::size_t offset) { return "X-Pad-" + std::to_string(offset) + ": " + std::string(90, 'p') + "\r\n"; },
       431},
      {"one endless header line", "GET /api/info HTTP/1.1\r\n" + host + "X-Pad: ", kHeaders,
       [](std::size_t) { return std::string(64 * 1024, 'p'); }, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = stream_request(*port, c.head, c.total, c.fill);
    EXPECT_EQ(status_of(result.answer), c.status) << result.answer.substr(0, 200);
    // Half is 150,000,000 bytes for the body and 33,554,432 for the headers. That leaves ample
    // room for what the kernel buffered after the server had stopped reading.
    EXPECT_LT(result.sent, c.total / 2) << "the server read on long after the limit";
  }
  // Still serving.
  const auto info = http_request(*port, "GET", "/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  std::vector<std::string> keep_awake;
  for (const auto& line : backend_.stdout_lines())
    if (line.rfind("KELDA_AGENT_KEEP_AWAKE", 0) == 0) keep_awake.push_back(line);
  EXPECT_TRUE(keep_awake.empty()) << "a refused request reached the shell";
}

TEST_F(BackendTest, SlowClientsDoNotStarveRealRequests) {
  backend_.start(base_env());
  const auto port = backend_.wait_for_port();
  ASSERT_TRUE(port) << backend_.stderr_text();
  // Forty clients that send one more header line every four seconds and never finish.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_loopback(*port);
    // Comes before the feeder thread exists, so an early return here leaves no thread to join.
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // Atomic because the feeder reads it while the test thread sets it.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // Round 0 sends the request line and later rounds one header line each. The blank line that
    // would end the head never comes.
    for (int round = 0; !stop; ++round) {
      for (const int fd : slow) {
        const std::string line =
            round == 0 ? "GET /api/info HTTP/1.1\r\n" : "X-Slow-" + std::to_string(round) + ": 1\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      // Forty pauses of 100 ms make the four seconds. Cut up like this, the feeder sees `stop`
      // within about 100 ms.
      for (int tick = 0; tick < 40 && !stop; ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  // Cleans up on every way out, including the return inside a failed ASSERT: destroying a thread
  // that was not joined would end the whole test program. Declared last, it is destroyed first,
  // while the flag, the thread and the list it refers to still exist.
  struct StopFeeder {
    std::atomic<bool>& stop;
    std::thread& feeder;
    std::vector<int>& fds;
    ~StopFeeder() {
      stop = true;
      // Joined before the descriptors are closed, so the feeder never sends on a closed number or
      // on one given out again.
      feeder.join();
      for (const int fd : fds) ::close(fd);
    }
  } stop_feeder{stop, feeder, slow};

  std::this_thread::sleep_for(1s);  // every slow client has begun its request
  // http_request gives up after five seconds without data, so a server whose workers are all held
  // by the slow clients would fail here.
  for (int i = 0; i < 3; ++i) {
    const auto reply = http_request(*port, "GET", "/api/info");
    ASSERT_TRUE(reply) << "a real request went unanswered beside the slow clients";
    EXPECT_EQ(reply->status, 200);
  }
  // A request that does not arrive whole in time is answered 408 and its connection closed.
  for (const int fd : slow) {
    std::string answer;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    // Reads until the server closes or stays silent for 30 seconds. The feeder is still running,
    // so the 408 has to come although new header bytes keep arriving every four seconds.
    while (::poll(&p, 1, 30000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(status_of(answer), 408) << answer;
  }
}

}  // namespace
