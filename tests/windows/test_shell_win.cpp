// dornix.exe end to end on Windows calls, with the cross-built stand-in backend: it starts the
// backend with its ten variables and writes the first status line, a second dornix.exe hands
// over and exits 0, and both closing the main window and the end of the session take the
// normal exit, which ends the backend's whole tree.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace platform = dornix::platform;
using Kind = platform::ChildEvent::Kind;

namespace {

constexpr auto kWait = 60s;

std::vector<nlohmann::json> read_report(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Waits until the report holds an event that `match` accepts.
std::optional<nlohmann::json> wait_for(const fs::path& report,
                                       const std::function<bool(const nlohmann::json&)>& match) {
  return dornix::test::wait_for(
      [&]() -> std::optional<nlohmann::json> {
        for (const auto& e : read_report(report))
          if (match(e)) return e;
        return std::nullopt;
      },
      kWait);
}

// The floating windows bear the same title, but they start hidden.
HWND find_visible_window(DWORD pid, const std::wstring& title) {
  struct Search {
    DWORD pid;
    std::wstring title;
    HWND found = nullptr;
  } search{pid, title};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t text[64] = {};
        GetWindowTextW(hwnd, text, 64);
        if (owner == s->pid && s->title == text && IsWindowVisible(hwnd)) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::optional<platform::ChildEvent> wait_end(platform::ChildEvents& events, std::vector<std::string>* stderr_lines) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = events.recv_for(1s);
    if (!e) {
      if (events.closed()) return std::nullopt;
      continue;
    }
    if (e->kind == Kind::Stderr && stderr_lines) stderr_lines->emplace_back(e->text());
    if (e->kind == Kind::Terminated) return e;
  }
  return std::nullopt;
}

std::vector<HWND> top_level_windows(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == s->pid) s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// dornix.exe running with the stand-in backend, which has started two children of its own.
struct RunningShell {
  dornix::test::TempDir work;
  fs::path report = work.path() / "backend.jsonl";
  std::optional<platform::SpawnedChild> shell;
  std::optional<nlohmann::json> start;
  std::vector<HANDLE> tree;  // the backend and its children; the handles keep their ids from reuse
  HWND main_window = nullptr;

  // Fails the calling test (fatally) when any step does not come.
  void launch() {
    platform::Command shell_cmd;
    shell_cmd.program = platform::current_exe_path()->parent_path() / L"dornix.exe";
    shell_cmd.set_env("DORNIX_TEST_BACKEND_REPORT", dornix::base::narrow(report.native()));
    shell_cmd.set_env("DORNIX_TEST_BACKEND_SPAWN", "2");
    shell.emplace(platform::spawn_command(std::move(shell_cmd)).value());

    start = wait_for(report, [](const auto& e) { return e["event"] == "start"; });
    ASSERT_TRUE(start) << "the backend never started";
    tree.push_back(OpenProcess(SYNCHRONIZE, FALSE, (*start)["pid"].get<DWORD>()));
    for (const auto& pid : (*start)["children"]) tree.push_back(OpenProcess(SYNCHRONIZE, FALSE, pid.get<DWORD>()));
    ASSERT_EQ(tree.size(), 3u);
    for (HANDLE h : tree) ASSERT_NE(h, nullptr);
    main_window = dornix::test::wait_for([&] { return find_visible_window(shell->child.pid(), L"Dornix"); }, 30s);
    ASSERT_NE(main_window, nullptr) << "no main window titled Dornix";
  }

  // The shell ends by itself with code 0, and the backend's whole tree with it.
  void expect_normal_end() {
    std::vector<std::string> diagnostics;
    auto end = wait_end(shell->events, &diagnostics);
    for (const auto& line : diagnostics) std::fprintf(stderr, "dornix.exe: %s\n", line.c_str());
    ASSERT_TRUE(end) << "dornix.exe is still running";
    EXPECT_EQ(end->code, 0);
    for (HANDLE h : tree) EXPECT_EQ(WaitForSingleObject(h, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  }

  ~RunningShell() {
    if (shell) (void)shell->child.kill();  // one that has ended counts as killed
    for (HANDLE h : tree)
      if (h) CloseHandle(h);
  }
};

}  // namespace

TEST(Shell, StartsTheBackendHandsOverAndEndsTheTree) {
  RunningShell running;
  ASSERT_NO_FATAL_FAILURE(running.launch());
  const auto& env = (*running.start)["env"];
  for (const char* name :
       {"KELDA_AGENT_PORT", "KELDA_AGENT_WATCH_STDIN", "KELDA_AGENT_STORE_URL", "KELDA_AGENT_VOICE_URL",
        "KELDA_AGENT_TTS_BIN", "KELDA_AGENT_TTS_MODEL_URL", "KELDA_AGENT_DATA_DIR", "KELDA_AGENT_APP_VERSION",
        "KELDA_AGENT_FRONTEND_DIR", "KELDA_AGENT_RUNTIME_DEPS_DIR"}) {
    EXPECT_TRUE(env.contains(name)) << name;
  }
  EXPECT_EQ(env["KELDA_AGENT_APP_VERSION"], "0.1.23");
  EXPECT_NE(env["KELDA_AGENT_DATA_DIR"].get<std::string>().find("AppData\\Roaming\\com.dornix"), std::string::npos)
      << env["KELDA_AGENT_DATA_DIR"];
  EXPECT_NE(env["KELDA_AGENT_TTS_BIN"].get<std::string>().find("dornix-tts.exe"), std::string::npos)
      << env["KELDA_AGENT_TTS_BIN"];

  auto first_line = wait_for(running.report, [](const auto& e) { return e["event"] == "stdin"; });
  ASSERT_TRUE(first_line);
  EXPECT_EQ((*first_line)["line"], "DORNIX_SHELL_KEEP_AWAKE idle");

  platform::Command second_cmd;
  second_cmd.program = platform::current_exe_path()->parent_path() / L"dornix.exe";
  second_cmd.args = {"--assistant"};
  auto second = platform::spawn_command(std::move(second_cmd)).value();
  auto second_end = wait_end(second.events, nullptr);
  ASSERT_TRUE(second_end);
  EXPECT_EQ(second_end->code, 0);

  // The shell declared itself per-monitor DPI aware at start: its windows are. (Wine makes
  // every process aware, version 1, and knows no version 2.)
  const DPI_AWARENESS_CONTEXT awareness = GetWindowDpiAwarenessContext(running.main_window);
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(awareness), DPI_AWARENESS_PER_MONITOR_AWARE);
  if (IsValidDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
    EXPECT_TRUE(AreDpiAwarenessContextsEqual(awareness, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));

  // Closing the main window, keep-alive being off, is a request to exit.
  PostMessageW(running.main_window, WM_CLOSE, 0, 0);
  running.expect_normal_end();
}

// Logging off, shutting down or an installer's restart: the system asks every top-level window
// whether the session may end, then tells each that it ends, and may end the process as soon
// as the last of those messages has been answered. By then the normal exit has run: its first
// step hid the windows and the backend's tree is ending; the shell then ends with code 0.
TEST(Shell, TheSessionsEndTakesTheNormalExit) {
  RunningShell running;
  ASSERT_NO_FATAL_FAILURE(running.launch());
  const DWORD pid = running.shell->child.pid();
  const auto windows = top_level_windows(pid);
  for (HWND hwnd : windows) {
    DWORD_PTR answer = 0;
    ASSERT_NE(SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer), 0);
    EXPECT_NE(answer, 0u) << "a window refused the end of the session";
  }
  for (HWND hwnd : windows) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &answer);
  }
  EXPECT_FALSE(IsWindow(running.main_window) && IsWindowVisible(running.main_window))
      << "the exit had not run when the end of the session was answered";
  running.expect_normal_end();
}
