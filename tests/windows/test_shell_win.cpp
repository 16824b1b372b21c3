// dornix.exe end to end on Windows calls, with the cross-built stand-in backend: it starts the
// backend with its ten variables and writes the first status line, a second dornix.exe hands
// over and exits 0, and closing the main window ends the backend's whole tree.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/process.hpp"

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
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : read_report(report))
      if (match(e)) return e;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

HWND find_window(DWORD pid, const std::wstring& title) {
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
        if (owner == s->pid && s->title == text) {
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

}  // namespace

TEST(Shell, StartsTheBackendHandsOverAndEndsTheTree) {
  const fs::path work = fs::temp_directory_path() / ("dornix-shell-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(work);
  const fs::path report = work / "backend.jsonl";

  platform::Command shell_cmd;
  shell_cmd.program = platform::current_exe_path()->parent_path() / L"dornix.exe";
  shell_cmd.set_env("DORNIX_TEST_BACKEND_REPORT", dornix::base::narrow(report.native()));
  shell_cmd.set_env("DORNIX_TEST_BACKEND_SPAWN", "2");
  auto shell = platform::spawn_command(std::move(shell_cmd));

  auto start = wait_for(report, [](const auto& e) { return e["event"] == "start"; });
  ASSERT_TRUE(start) << "the backend never started";
  const auto& env = (*start)["env"];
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

  auto first_line = wait_for(report, [](const auto& e) { return e["event"] == "stdin"; });
  ASSERT_TRUE(first_line);
  EXPECT_EQ((*first_line)["line"], "DORNIX_SHELL_KEEP_AWAKE idle");

  // Handles taken now keep the ids of the backend and its children from being reused.
  std::vector<HANDLE> tree;
  tree.push_back(OpenProcess(SYNCHRONIZE, FALSE, (*start)["pid"].get<DWORD>()));
  for (const auto& pid : (*start)["children"]) tree.push_back(OpenProcess(SYNCHRONIZE, FALSE, pid.get<DWORD>()));
  ASSERT_EQ(tree.size(), 3u);
  for (HANDLE h : tree) ASSERT_NE(h, nullptr);

  platform::Command second_cmd;
  second_cmd.program = platform::current_exe_path()->parent_path() / L"dornix.exe";
  second_cmd.args = {"--assistant"};
  auto second = platform::spawn_command(std::move(second_cmd));
  auto second_end = wait_end(second.events, nullptr);
  ASSERT_TRUE(second_end);
  EXPECT_EQ(second_end->code, 0);

  HWND main_window = nullptr;
  for (int i = 0; i < 300 && !main_window; ++i) {
    main_window = find_window(shell.child.pid(), L"Dornix");
    if (!main_window) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(main_window, nullptr) << "no main window titled Dornix";
  // As the system asks a program to end: every top-level window is asked to close.
  EnumWindows(
      [](HWND hwnd, LPARAM pid) -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == static_cast<DWORD>(pid)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return TRUE;
      },
      static_cast<LPARAM>(shell.child.pid()));

  std::vector<std::string> diagnostics;
  auto end = wait_end(shell.events, &diagnostics);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  for (HANDLE h : tree) {
    EXPECT_EQ(WaitForSingleObject(h, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(h);
  }
  for (const auto& line : diagnostics) std::fprintf(stderr, "dornix.exe: %s\n", line.c_str());
  std::error_code ec;
  fs::remove_all(work, ec);
}
