// The Windows platform services on real system calls (run under wine in CI): child processes
// with pipes and the stand-in backend, the tree's end through the job, keep-awake, the
// preferred languages, the data folder and the failure log, the single-instance guard.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/failure_log.hpp"
#include "base/utf8.hpp"
#include "keep_awake/keep_awake.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/single_instance.hpp"
#include "platform/sleep_inhibitor_win.hpp"
#include "platform/ui_language.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dornix::platform::ChildEvent;
using Kind = dornix::platform::ChildEvent::Kind;
namespace platform = dornix::platform;

namespace {

constexpr auto kWait = 30s;  // generous: wine and a loaded machine are slow to start processes

std::string unique_suffix() { return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()); }

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("dornix-win-" + unique_suffix());
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The next event of the wanted kind; the others are kept for inspection.
std::optional<ChildEvent> next_of(platform::ChildEvents& events, Kind kind, std::vector<ChildEvent>* others = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_for(1s);
    if (!event) {
      if (events.closed()) return std::nullopt;
      continue;
    }
    if (event->kind == kind) return event;
    if (others) others->push_back(std::move(*event));
  }
  return std::nullopt;
}

std::vector<nlohmann::json> read_report(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

platform::SpawnedChild start_stand_in(const fs::path& report,
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::Command command = platform::new_sidecar_command("dornix-backend");
  command.set_env("DORNIX_TEST_BACKEND_REPORT", dornix::base::narrow(report.native()));
  command.set_env("KELDA_AGENT_WATCH_STDIN", "1");
  for (auto& [n, v] : env) command.set_env(n, v);
  return platform::spawn_command(std::move(command));
}

}  // namespace

TEST(SidecarPath, ExeRuleAndDepsFolder) {
  struct Case {
    const wchar_t* exe;
    const char* name;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"C:\\Dornix\\dornix.exe", "dornix-backend", L"C:\\Dornix\\dornix-backend.exe"},
      {L"C:\\Dornix\\deps\\dornix.exe", "dornix-tts", L"C:\\Dornix\\dornix-tts.exe"},
      {L"C:\\Dornix\\dornix.exe", "tool.exe", L"C:\\Dornix\\tool.exe"},
      // Only an extension of exactly "exe" is kept as it is.
      {L"C:\\Dornix\\dornix.exe", "tool.EXE", L"C:\\Dornix\\tool.EXE.exe"},
      {L"C:\\Dornix\\dornix.exe", "tool.bat", L"C:\\Dornix\\tool.bat.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::sidecar_path_for(fs::path(c.exe), c.name).native(), std::wstring(c.expected)) << c.name;
  }
  EXPECT_THROW(platform::sidecar_path_for(fs::path(L"dornix.exe"), "x"), platform::ProcessError);
}

TEST(ChildProcess, StandInSpeaksOverThePipesWithItsEnvironment) {
  TempDir dir;
  const fs::path report = dir.path / "report.jsonl";
  const std::string data_dir = "C:\\Datos de ñandú\\com.dornix";
  auto spawned = start_stand_in(report, {{"KELDA_AGENT_DATA_DIR", data_dir}, {"KELDA_AGENT_STORE_URL", ""}});

  auto listening = next_of(spawned.events, Kind::Stdout);
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->text().rfind("KELDA_AGENT_LISTENING port=", 0), 0u) << listening->text();

  ASSERT_TRUE(spawned.child.write_stdin(std::string_view("echo línea uno\r\nerr oops\n")));
  auto echoed = next_of(spawned.events, Kind::Stdout);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->text(), "línea uno\r");  // the carriage return stays with the line
  auto err = next_of(spawned.events, Kind::Stderr);
  ASSERT_TRUE(err);
  if (err->text() == "stand-in started") err = next_of(spawned.events, Kind::Stderr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "oops");

  ASSERT_TRUE(spawned.child.write_stdin(std::string_view("exit 7\n")));
  auto end = next_of(spawned.events, Kind::Terminated);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 7);
  EXPECT_FALSE(end->signal);
  EXPECT_FALSE(spawned.events.recv_for(10s));
  EXPECT_TRUE(spawned.events.closed());

  auto lines = read_report(report);
  ASSERT_FALSE(lines.empty());
  const auto& env = lines.front()["env"];
  EXPECT_EQ(env["KELDA_AGENT_DATA_DIR"], data_dir);
  EXPECT_EQ(env["KELDA_AGENT_STORE_URL"], "");  // set though empty
  EXPECT_EQ(env["DORNIX_PROCESS_TREE"].get<std::string>().size(), 24u);
}

TEST(ChildProcess, LastLineWithoutLineFeedAndStdinEnd) {
  TempDir dir;
  auto spawned = start_stand_in(dir.path / "r.jsonl");
  ASSERT_TRUE(next_of(spawned.events, Kind::Stdout));
  spawned.child.close_stdin();
  auto end = next_of(spawned.events, Kind::Terminated);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);  // the stand-in ends when its standard input ends
  EXPECT_FALSE(spawned.child.write_stdin(std::string_view("late\n")));
}

TEST(ChildProcess, MissingProgramIsAnError) {
  platform::Command command;
  command.program = L"C:\\no\\such\\program.exe";
  try {
    platform::spawn_command(std::move(command));
    FAIL() << "spawned a missing program";
  } catch (const platform::ProcessError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to spawn C:\\no\\such\\program.exe: ", 0), 0u) << e.what();
  }
  platform::Command bad_env = platform::new_sidecar_command("dornix-backend");
  bad_env.set_env("A=B", "x");
  EXPECT_THROW(platform::spawn_command(std::move(bad_env)), platform::ProcessError);
}

TEST(ChildProcess, BareNameIsFoundInPath) {
  platform::Command command;
  command.program = "cmd";
  command.args = {"/c", "echo", "from-path"};
  auto spawned = platform::spawn_command(std::move(command));
  auto line = next_of(spawned.events, Kind::Stdout);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text(), "from-path\r");
  auto end = next_of(spawned.events, Kind::Terminated);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
}

TEST(ChildProcess, ArgumentsArriveIntact) {
  const std::vector<std::string> args = {"", "a b", "quote\"inside", "trailing\\", "back\\\\\"slash", "ñandú", "\t"};
  platform::Command command = platform::new_sidecar_command("dornix-backend");
  command.args.push_back("--print-args");
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto spawned = platform::spawn_command(std::move(command));
  for (const std::string& expected : args) {
    auto line = next_of(spawned.events, Kind::Stdout);
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(line->text()).get<std::string>(), expected);
  }
  ASSERT_TRUE(next_of(spawned.events, Kind::Terminated));
}

TEST(ChildProcess, StdinWriteGivesUpAndCloseWakesTheWriter) {
  platform::Command command = platform::new_sidecar_command("dornix-backend");
  command.args = {"--sleeper"};  // never reads its input
  auto spawned = platform::spawn_command(std::move(command));
  const std::vector<std::uint8_t> big(8 * 1024 * 1024, 'x');
  EXPECT_FALSE(spawned.child.write_stdin_for(big, 300ms));

  std::atomic<int> result{-1};
  std::thread writer([&] { result = spawned.child.write_stdin(big) ? 1 : 0; });
  std::this_thread::sleep_for(200ms);
  spawned.child.close_stdin();
  writer.join();  // returns: close() woke it
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(spawned.child.kill());
  auto end = next_of(spawned.events, Kind::Terminated);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1);
}

TEST(ProcessTree, EndsTheChildAndEveryGrandchild) {
  TempDir dir;
  auto spawned = start_stand_in(dir.path / "r.jsonl");
  ASSERT_TRUE(next_of(spawned.events, Kind::Stdout));
  ASSERT_TRUE(spawned.child.write_stdin(std::string_view("spawn 3\n")));
  auto line = next_of(spawned.events, Kind::Stdout);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->text().rfind("spawned ", 0), 0u) << line->text();
  auto pids = nlohmann::json::parse(line->text().substr(8));
  ASSERT_EQ(pids.size(), 3u);
  // Handles taken now keep the ids from being reused while the test looks at them.
  std::vector<HANDLE> grandchildren;
  for (const auto& pid : pids) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid.get<DWORD>());
    ASSERT_NE(h, nullptr) << pid;
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    grandchildren.push_back(h);
  }

  EXPECT_TRUE(platform::end_process_tree(spawned.child, 20s));
  for (HANDLE h : grandchildren) {
    EXPECT_EQ(WaitForSingleObject(h, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(h);
  }
  EXPECT_TRUE(spawned.child.kill());  // already ended: still a success
  ASSERT_TRUE(next_of(spawned.events, Kind::Terminated));
}

TEST(ProcessTree, UnknownIdentityEndsNothing) {
  platform::ChildIdentity stranger;
  stranger.pid = GetCurrentProcessId();
  stranger.tree_token = "not-ours";
  EXPECT_FALSE(platform::end_process_tree(stranger, 100ms));
  // Still running: the test itself was the pid given.
  SUCCEED();
}

namespace {

std::vector<std::uint32_t> g_calls;
std::uint32_t g_answer = 0;
DWORD g_error = 0;
std::uint32_t fake_set_state(std::uint32_t flags) {
  g_calls.push_back(flags);
  SetLastError(g_error);
  return g_answer;
}

}  // namespace

TEST(KeepAwake, ExecutionStateFlagsAndRelease) {
  g_calls.clear();
  g_answer = 0x80000000;  // ES_CONTINUOUS as the previous state
  {
    platform::ExecutionStateInhibitor inhibitor(&fake_set_state);
    std::string error;
    ASSERT_TRUE(inhibitor.hold(&error));
    EXPECT_TRUE(inhibitor.hold(&error));  // held already: no second call
    inhibitor.release();
    inhibitor.release();
  }
  EXPECT_EQ(g_calls, (std::vector<std::uint32_t>{0x80000001, 0x80000000}));

  g_calls.clear();
  g_answer = 0;
  g_error = ERROR_ACCESS_DENIED;
  platform::ExecutionStateInhibitor refused(&fake_set_state);
  std::string error;
  EXPECT_FALSE(refused.hold(&error));
  EXPECT_FALSE(refused.held());
  EXPECT_NE(error.find("(0x80070005)"), std::string::npos) << error;
  g_error = 0;
  EXPECT_FALSE(refused.hold(&error));
  EXPECT_EQ(error.substr(error.size() - 12), "(0x00000000)") << error;
}

TEST(KeepAwake, HresultMapping) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {5, 0x80070005}, {0x12345, 0x80072345}, {0x80004005, 0x80004005}};
  for (auto [error, hresult] : cases) EXPECT_EQ(platform::hresult_from_win32(error), hresult) << error;
}

TEST(KeepAwake, WorkerHoldsTheRealExecutionStateThenIdles) {
  auto [sender, receiver] = dornix::keep_awake::keep_awake_requests();
  std::vector<std::string> lines;
  std::vector<std::uint32_t> states;
  std::thread worker([&, rx = std::move(receiver)]() mutable {
    SetThreadExecutionState(ES_CONTINUOUS);  // a known state to come back to
    platform::ExecutionStateInhibitor inhibitor;
    dornix::keep_awake::keep_awake_loop(
        std::move(rx), inhibitor,
        [&](std::string_view line) {
          lines.emplace_back(line);
          // The state belongs to this thread: read it back by setting it to itself.
          std::uint32_t now = SetThreadExecutionState(ES_CONTINUOUS);
          SetThreadExecutionState(now);
          states.push_back(now);
        },
        [](std::string_view) {});
  });
  sender.send(true);
  sender.send(false);
  { auto gone = std::move(sender); }
  worker.join();
  ASSERT_EQ(lines, (std::vector<std::string>{"DORNIX_SHELL_KEEP_AWAKE active\n", "DORNIX_SHELL_KEEP_AWAKE idle\n"}));
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], 0x80000001u);
  EXPECT_EQ(states[1], 0x80000000u);  // released: the state from before the hold
}

TEST(UiLanguages, ReadFromTheSystem) {
  auto languages = platform::preferred_ui_languages();
  ASSERT_FALSE(languages.empty());
  EXPECT_FALSE(languages.front().empty());
  for (char c : languages.front())
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << languages.front();
}

TEST(DataFolder, RoamingAppDataJoinedWithTheIdentifier) {
  auto dir = platform::resolve_app_data_dir("com.dornix");
  ASSERT_TRUE(dir) << dir.error();
  PWSTR roaming = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming), S_OK);
  EXPECT_EQ(dir->native(), (fs::path(roaming) / L"com.dornix").native());
  CoTaskMemFree(roaming);
  EXPECT_NE(platform::path_text(*dir).find("AppData\\Roaming\\com.dornix"), std::string::npos)
      << platform::path_text(*dir);

  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"})
    EXPECT_FALSE(platform::resolve_app_data_dir(bad)) << bad;
}

TEST(DataFolder, ResourcePathsStayBelowTheExecutable) {
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  auto dist = platform::resolve_resource_path("resources/dist");
  ASSERT_TRUE(dist) << dist.error();
  EXPECT_EQ(dist->native(), (exe->parent_path() / L"resources/dist").native());
  for (const char* bad : {"..\\x", "a/../../x", "C:\\x", "\\x", "C:x"})
    EXPECT_FALSE(platform::resolve_resource_path(bad)) << bad;
}

TEST(DataFolder, FailureLogIsAppendedUnderTheRoamingFolder) {
  auto dir = platform::resolve_app_data_dir("com.dornix.test-" + unique_suffix());
  ASSERT_TRUE(dir);
  dornix::app::record_startup_failure(*dir, "first \"reason\"", "0.1.23");
  dornix::app::record_startup_failure(*dir, "second", "0.1.23");
  std::ifstream in(*dir / "startup-failures.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  std::error_code ec;
  fs::remove_all(*dir, ec);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["reason"], "first \"reason\"");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["reason"], "second");
}

TEST(CommandLine, WideArgumentsAreCollected) {
  auto args = platform::collect_args();
  ASSERT_FALSE(args.empty());
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_NE(args[0].find("test_platform_win"), std::string::npos) << args[0];
}

TEST(SingleInstance, SecondLauncherHandsOverAndExitsZero) {
  const std::string id = "com.dornix.test-" + unique_suffix();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::vector<std::string>, std::string>> received;
  auto first = platform::SingleInstance::acquire(id, {"dornix.exe"}, "C:\\",
                                                 [&](std::vector<std::string> args, std::string cwd) {
                                                   std::lock_guard lock(mutex);
                                                   received.emplace_back(std::move(args), std::move(cwd));
                                                   arrived.notify_all();
                                                 });
  ASSERT_EQ(first.role, platform::SingleInstance::Role::Primary);
  ASSERT_TRUE(first.guard && first.guard->guarding());
  EXPECT_EQ(first.guard->folder().native().rfind(L"\\\\.\\pipe\\", 0), 0u);

  // Another process: the probe takes the guard's road as dornix.exe does.
  platform::Command probe = platform::new_sidecar_command("dornix-instance-probe");
  probe.args = {id, "--asistente", "ñandú"};
  auto spawned = platform::spawn_command(std::move(probe));
  auto end = next_of(spawned.events, Kind::Terminated);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, kWait, [&] { return !received.empty(); }));
    const auto& [args, cwd] = received.front();
    ASSERT_GE(args.size(), 4u);
    EXPECT_NE(args[0].find("dornix-instance-probe"), std::string::npos);
    EXPECT_EQ(args[2], "--asistente");
    EXPECT_EQ(args[3], "ñandú");
    EXPECT_FALSE(cwd.empty());
  }

  // In-process too, and once the first is gone the name is free again.
  auto second = platform::SingleInstance::acquire(id, {"again"}, "D:\\", nullptr);
  EXPECT_EQ(second.role, platform::SingleInstance::Role::HandedOver);
  first.guard.reset();
  auto third = platform::SingleInstance::acquire(id, {"third"}, "C:\\", nullptr);
  EXPECT_EQ(third.role, platform::SingleInstance::Role::Primary);
  EXPECT_TRUE(third.guard->guarding());
}

TEST(SingleInstance, IdentifierMustBePlain) {
  for (const char* bad : {"", ".hidden", "a\\b", "a/b", "x:y"})
    EXPECT_TRUE(platform::SingleInstance::folder_for(bad).empty()) << bad;
}
