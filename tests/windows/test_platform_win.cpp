// The Windows platform services on real system calls (run under wine in CI): child processes
// with pipes and the stand-in backend, the tree's end through the job, keep-awake, the
// preferred languages, the data folder and the failure log, the single-instance guard. Where
// wine does not show a fault itself, the calls our code makes are looked at (import_patch.hpp).
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/failure_log.hpp"
#include "base/utf8.hpp"
#include "import_patch.hpp"
#include "keep_awake/keep_awake.hpp"
#include "peer_token.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_job_win.hpp"
#include "platform/process_tree.hpp"
#include "platform/single_instance.hpp"
#include "platform/single_instance_internal.hpp"
#include "platform/single_instance_win.hpp"
#include "platform/sleep_inhibitor_win.hpp"
#include "platform/ui_language.hpp"
#include "platform/win_error.hpp"
#include "platform/win_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dornix::platform::ChildEvent;
using Kind = dornix::platform::ChildEvent::Kind;
using dornix::test::TempDir;
using dornix::test::wait_until;
namespace platform = dornix::platform;

namespace {

constexpr auto kWait = 30s;  // generous: wine and a loaded machine are slow to start processes

std::string unique_suffix() { return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()); }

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

// Wine fails a launch now and then on a loaded machine, with ERROR_INTERNAL_ERROR: the tests
// try such a launch again where the launch itself is not what they test.
platform::SpawnedChild spawn_retrying(const platform::Command& command) {
  for (int attempt = 1;; ++attempt) {
    auto spawned = platform::spawn_command(platform::Command(command));
    if (spawned || attempt == 3 || spawned.error().find("(os error 1359)") == std::string::npos) {
      return std::move(spawned).value();
    }
  }
}

platform::Command stand_in_command(const fs::path& report, std::vector<std::pair<std::string, std::string>> env) {
  platform::Command command = platform::sidecar_command("dornix-backend").value();
  command.set_env("DORNIX_TEST_BACKEND_REPORT", dornix::base::narrow(report.native()));
  command.set_env("KELDA_AGENT_WATCH_STDIN", "1");
  for (auto& [n, v] : env) command.set_env(n, v);
  return command;
}

dornix::base::Expected<platform::SpawnedChild> launch_stand_in(
    const fs::path& report, std::vector<std::pair<std::string, std::string>> env = {}) {
  return platform::spawn_command(stand_in_command(report, std::move(env)));
}

platform::SpawnedChild start_stand_in(const fs::path& report,
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
  return spawn_retrying(stand_in_command(report, std::move(env)));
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
    EXPECT_EQ(platform::sidecar_path_for(fs::path(c.exe), c.name).value().native(), std::wstring(c.expected)) << c.name;
  }
  EXPECT_FALSE(platform::sidecar_path_for(fs::path(L"dornix.exe"), "x"));
}

TEST(ChildProcess, StandInSpeaksOverThePipesWithItsEnvironment) {
  TempDir dir;
  const fs::path report = dir.path() / "report.jsonl";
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
}

namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::set<std::string> own_environment_names() {
  std::set<std::string> names;
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    std::wstring entry(p);
    names.insert(upper(dornix::base::narrow(entry.substr(0, entry.find(L'=', 1)))));
  }
  if (block) FreeEnvironmentStringsW(block);
  return names;
}

}  // namespace

// The child gets the shell's environment and the command's variables, and nothing of the
// facility's own.
TEST(ChildProcess, EnvironmentIsTheShellsPlusTheCommands) {
  TempDir dir;
  const fs::path report = dir.path() / "report.jsonl";
  auto spawned = start_stand_in(report, {{"KELDA_AGENT_PORT", "0"}});
  ASSERT_TRUE(next_of(spawned.events, Kind::Stdout));
  spawned.child.close_stdin();
  ASSERT_TRUE(next_of(spawned.events, Kind::Terminated));

  const std::set<std::string> ours = own_environment_names();
  std::set<std::string> added;
  auto lines = read_report(report);
  ASSERT_FALSE(lines.empty());
  for (const auto& name : lines.front()["environment"]) {
    if (!ours.contains(upper(name.get<std::string>()))) added.insert(upper(name.get<std::string>()));
  }
  std::set<std::string> asked;
  for (const char* name : {"DORNIX_TEST_BACKEND_REPORT", "KELDA_AGENT_WATCH_STDIN", "KELDA_AGENT_PORT"})
    if (!ours.contains(name)) asked.insert(name);
  EXPECT_EQ(added, asked);
}

// A program may set its input's mode and ask about its outputs, as with anonymous pipes: the
// ends carry the attribute rights. Wine grants what was asked for but never checks it, so the
// granted rights are looked at as well as the calls.
TEST(ChildProcess, PipeEndsCarryTheAttributeRights) {
  TempDir dir;
  const fs::path report = dir.path() / "report.jsonl";
  auto spawned = start_stand_in(report);
  ASSERT_TRUE(next_of(spawned.events, Kind::Stdout));
  spawned.child.close_stdin();
  ASSERT_TRUE(next_of(spawned.events, Kind::Terminated));
  auto lines = read_report(report);
  ASSERT_FALSE(lines.empty());
  const auto& streams = lines.front()["streams"];
  const auto access = [&](const char* name) { return streams[name]["access"].get<DWORD>(); };
  EXPECT_EQ(access("stdin") & (FILE_READ_DATA | FILE_WRITE_ATTRIBUTES), DWORD{FILE_READ_DATA | FILE_WRITE_ATTRIBUTES})
      << streams.dump();
  for (const char* name : {"stdout", "stderr"})
    EXPECT_EQ(access(name) & (FILE_WRITE_DATA | FILE_READ_ATTRIBUTES), DWORD{FILE_WRITE_DATA | FILE_READ_ATTRIBUTES})
        << name << " " << streams.dump();
  EXPECT_TRUE(streams["stdin"]["set_state"].get<bool>());
  EXPECT_TRUE(streams["stdout"]["get_info"].get<bool>());
  EXPECT_TRUE(streams["stderr"]["get_info"].get<bool>());
}

namespace {

struct JobCall {
  JOBOBJECTINFOCLASS what;
  DWORD limit_flags;
};
std::vector<JobCall> g_job_calls;
dornix::test::ImportPatch* g_refused = nullptr;

BOOL WINAPI refuse_job_settings(HANDLE, JOBOBJECTINFOCLASS what, LPVOID info, DWORD size) {
  DWORD flags = 0;
  if (what == JobObjectExtendedLimitInformation && size >= sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION))
    flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags;
  g_job_calls.push_back({what, flags});
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// The copy of the child's process handle that its reader waits on.
BOOL WINAPI refuse_process_copy(HANDLE from, HANDLE handle, HANDLE to, LPHANDLE copy, DWORD access, BOOL inherit,
                                DWORD options) {
  if (access == (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION) && GetProcessId(handle) != GetCurrentProcessId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  using Duplicate = BOOL(WINAPI*)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
  return g_refused->original<Duplicate>()(from, handle, to, copy, access, inherit, options);
}

// The child's first thread, which it was created with, suspended.
DWORD WINAPI refuse_child_resume(HANDLE thread) {
  if (GetProcessIdOfThread(thread) != GetCurrentProcessId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  using Resume = DWORD(WINAPI*)(HANDLE);
  return g_refused->original<Resume>()(thread);
}

// The list of the only handles the child may inherit: without it the child would get every
// inheritable handle of the shell.
BOOL WINAPI refuse_attribute_list(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T size) {
  if (size) *size = 0;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}
BOOL WINAPI refuse_handle_list(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// The processes this one started that run the stand-in.
std::set<DWORD> stand_ins_started_here() {
  std::set<DWORD> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, L"dornix-backend.exe") == 0)
      out.insert(entry.th32ProcessID);
  CloseHandle(snapshot);
  return out;
}

}  // namespace

// A child that the job would not end with the shell, whose end could not be watched, that
// would never run or that would inherit every handle: the launch fails as any other does, with
// the system's text for the refusal, and no process is left behind.
TEST(ChildProcess, ALaunchThatCannotBeCompletedFails) {
  struct Case {
    const char* function;
    const void* replacement;
    DWORD error;
  };
  const Case cases[] = {
      {"SetInformationJobObject", reinterpret_cast<const void*>(&refuse_job_settings), ERROR_ACCESS_DENIED},
      {"DuplicateHandle", reinterpret_cast<const void*>(&refuse_process_copy), ERROR_ACCESS_DENIED},
      {"ResumeThread", reinterpret_cast<const void*>(&refuse_child_resume), ERROR_ACCESS_DENIED},
      {"InitializeProcThreadAttributeList", reinterpret_cast<const void*>(&refuse_attribute_list),
       ERROR_NOT_ENOUGH_MEMORY},
      {"UpdateProcThreadAttribute", reinterpret_cast<const void*>(&refuse_handle_list), ERROR_NOT_SUPPORTED},
  };
  g_job_calls.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    TempDir dir;
    const fs::path report = dir.path() / "report.jsonl";
    const std::set<DWORD> before = stand_ins_started_here();
    {
      dornix::test::ImportPatch patch("kernel32.dll", c.function, c.replacement);
      ASSERT_TRUE(patch.active());
      g_refused = &patch;
      auto spawned = launch_stand_in(report);
      if (spawned) {
        spawned->child.kill();
        ADD_FAILURE() << "launched all the same";
      } else {
        EXPECT_EQ(spawned.error().rfind("failed to spawn ", 0), 0u) << spawned.error();
        const std::string cause = platform::system_message(c.error) + " (os error " + std::to_string(c.error) + ")";
        EXPECT_NE(spawned.error().find(cause), std::string::npos) << spawned.error();
      }
      g_refused = nullptr;
    }
    std::set<DWORD> left;
    wait_until(
        [&] {
          left.clear();
          for (DWORD pid : stand_ins_started_here())
            if (!before.contains(pid)) left.insert(pid);
          return left.empty();
        },
        kWait);
    EXPECT_TRUE(left.empty()) << "a stand-in was left behind";
    EXPECT_FALSE(fs::exists(report));  // it never ran
  }
  ASSERT_EQ(g_job_calls.size(), 1u);
  EXPECT_EQ(g_job_calls[0].what, JobObjectExtendedLimitInformation);
  EXPECT_EQ(g_job_calls[0].limit_flags, DWORD{JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE});
}

TEST(ChildProcess, LastLineWithoutLineFeedAndStdinEnd) {
  TempDir dir;
  auto spawned = start_stand_in(dir.path() / "r.jsonl");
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
  auto spawned = platform::spawn_command(std::move(command));
  ASSERT_FALSE(spawned) << "spawned a missing program";
  EXPECT_EQ(spawned.error().rfind("failed to spawn C:\\no\\such\\program.exe: ", 0), 0u) << spawned.error();
  platform::Command bad_env = platform::sidecar_command("dornix-backend").value();
  bad_env.set_env("A=B", "x");
  EXPECT_FALSE(platform::spawn_command(std::move(bad_env)));
}

TEST(ChildProcess, BareNameIsFoundInPath) {
  platform::Command command;
  command.program = "cmd";
  command.args = {"/c", "echo", "from-path"};
  auto spawned = spawn_retrying(command);
  auto line = next_of(spawned.events, Kind::Stdout);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text(), "from-path\r");
  auto end = next_of(spawned.events, Kind::Terminated);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
}

TEST(ChildProcess, ArgumentsArriveIntact) {
  const std::vector<std::string> args = {"", "a b", "quote\"inside", "trailing\\", "back\\\\\"slash", "ñandú", "\t"};
  platform::Command command = platform::sidecar_command("dornix-backend").value();
  command.args.push_back("--print-args");
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto spawned = spawn_retrying(command);
  for (const std::string& expected : args) {
    auto line = next_of(spawned.events, Kind::Stdout);
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(line->text()).get<std::string>(), expected);
  }
  ASSERT_TRUE(next_of(spawned.events, Kind::Terminated));
}

TEST(ChildProcess, StdinWriteGivesUpAndCloseWakesTheWriter) {
  platform::Command command = platform::sidecar_command("dornix-backend").value();
  command.args = {"--sleeper"};  // never reads its input
  auto spawned = spawn_retrying(command);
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
  auto spawned = start_stand_in(dir.path() / "r.jsonl");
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

namespace {

// Handles to the grandchildren that the stand-in reports it started, each already running its
// own code when reported (a tree ended while one still starts can outlive its end under wine);
// they keep the ids from being reused while the test looks at them.
std::vector<HANDLE> start_grandchildren(platform::SpawnedChild& spawned, int count) {
  std::vector<HANDLE> out;
  if (!spawned.child.write_stdin("spawn " + std::to_string(count) + "\n")) return out;
  std::vector<ChildEvent> others;
  auto line = next_of(spawned.events, Kind::Stdout, &others);
  for (const auto& e : others)
    if (e.kind == Kind::Stderr) std::fprintf(stderr, "%s\n", std::string(e.text()).c_str());
  if (!line || line->text().rfind("spawned ", 0) != 0) return out;
  for (const auto& pid : nlohmann::json::parse(line->text().substr(8)))
    if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid.get<DWORD>())) out.push_back(h);
  return out;
}

bool all_ended(const std::vector<HANDLE>& processes, DWORD wait_ms) {
  for (HANDLE h : processes)
    if (WaitForSingleObject(h, wait_ms) != WAIT_OBJECT_0) return false;
  return true;
}

void close_all(std::vector<HANDLE>& handles) {
  for (HANDLE h : handles) CloseHandle(h);
  handles.clear();
}

// What finds a launch's job, kept by value: it holds after the child's handle has gone.
struct JobKey {
  std::uint32_t pid = 0;
  std::string token;
};

JobKey job_key(const platform::ChildHandle& child) {
  const platform::ChildIdentity id = child.identity();
  return {id.pid, id.tree_token};
}

bool holds_job(const JobKey& key) {
  HANDLE job = platform::duplicate_child_job(key.pid, key.token);
  if (job == nullptr) return false;
  CloseHandle(job);
  return true;
}

// Waits for the shell to let go of the launch's job.
bool job_let_go(const JobKey& key) {
  return wait_until([&] { return !holds_job(key); }, kWait);
}

}  // namespace

// The stand-in reports its grandchildren once they run. Under wine a console host that is still
// starting when its tree is ended stays stuck for good: in the job, which then never empties,
// and holding the test's output, so ctest waits on the test until its time-out.
TEST(ProcessTree, TreesEndedAsSoonAsTheirGrandchildrenAreReportedEndWhole) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto spawned = start_stand_in(dir.path() / "r.jsonl");
    ASSERT_TRUE(next_of(spawned.events, Kind::Stdout));
    std::vector<HANDLE> grandchildren = start_grandchildren(spawned, 6);
    EXPECT_EQ(grandchildren.size(), 6u) << "a grandchild did not start";
    EXPECT_TRUE(platform::end_process_tree(spawned.child, 20s));
    EXPECT_TRUE(all_ended(grandchildren, 20000));
    close_all(grandchildren);
    ASSERT_TRUE(next_of(spawned.events, Kind::Terminated));
  }
}

// A launch's job is held while anything of its tree runs, the child's own end aside, so the
// tree can still be ended and still ends with the shell; once nothing of it runs the job is let
// go, whether the tree ended by itself or was ended.
TEST(ProcessTree, TheJobIsHeldForAsLongAsItsTreeRuns) {
  {
    SCOPED_TRACE("a child that ends alone");
    platform::Command command;
    command.program = "cmd";
    command.args = {"/c", "exit", "3"};
    auto spawned = spawn_retrying(command);
    const JobKey key = job_key(spawned.child);
    auto end = next_of(spawned.events, Kind::Terminated);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 3);
    EXPECT_TRUE(job_let_go(key));
  }
  {
    SCOPED_TRACE("grandchildren that outlive the child");
    TempDir dir;
    auto spawned = start_stand_in(dir.path() / "r.jsonl");
    ASSERT_TRUE(next_of(spawned.events, Kind::Stdout));
    std::vector<HANDLE> grandchildren = start_grandchildren(spawned, 2);
    ASSERT_EQ(grandchildren.size(), 2u);
    const JobKey key = job_key(spawned.child);
    ASSERT_TRUE(spawned.child.write_stdin(std::string_view("exit 0\n")));
    ASSERT_TRUE(next_of(spawned.events, Kind::Terminated));
    spawned = {};  // the handle goes too: only the tree is left
    EXPECT_FALSE(all_ended(grandchildren, 0));
    ASSERT_TRUE(holds_job(key));
    EXPECT_TRUE(platform::end_child_job(key.pid, key.token, 20s));
    EXPECT_TRUE(all_ended(grandchildren, 20000));
    close_all(grandchildren);
    EXPECT_TRUE(job_let_go(key));
  }
}

namespace {

DWORD g_reported_pid = 0;
dornix::test::ImportPatch* g_create = nullptr;

// The system hands out a process id that an earlier child of the shell still goes by.
BOOL WINAPI create_with_reused_id(LPCWSTR program, LPWSTR line, LPSECURITY_ATTRIBUTES process_attributes,
                                  LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags, LPVOID env,
                                  LPCWSTR cwd, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  using Create = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                               LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
  const BOOL ok = g_create->original<Create>()(program, line, process_attributes, thread_attributes, inherit, flags,
                                               env, cwd, startup, info);
  if (ok) info->dwProcessId = g_reported_pid;
  return ok;
}

}  // namespace

// A later child under a process id that an earlier one had leaves the earlier tree alone: it
// runs on and its own end still ends it.
TEST(ProcessTree, AReusedProcessIdLeavesTheEarlierTreeAlone) {
  TempDir dir;
  auto first = start_stand_in(dir.path() / "first.jsonl");
  ASSERT_TRUE(next_of(first.events, Kind::Stdout));
  std::vector<HANDLE> grandchildren = start_grandchildren(first, 2);
  ASSERT_EQ(grandchildren.size(), 2u);
  const JobKey first_key = job_key(first.child);

  std::optional<platform::SpawnedChild> second;
  {
    dornix::test::ImportPatch patch("kernel32.dll", "CreateProcessW",
                                    reinterpret_cast<const void*>(&create_with_reused_id));
    ASSERT_TRUE(patch.active());
    g_create = &patch;
    g_reported_pid = first_key.pid;
    second.emplace(start_stand_in(dir.path() / "second.jsonl"));
    g_create = nullptr;
  }
  ASSERT_EQ(second->child.pid(), first_key.pid);
  ASSERT_TRUE(next_of(second->events, Kind::Stdout));

  EXPECT_FALSE(all_ended(grandchildren, 0));
  EXPECT_TRUE(platform::end_process_tree(first.child, 20s));
  EXPECT_TRUE(all_ended(grandchildren, 20000));
  close_all(grandchildren);
  ASSERT_TRUE(next_of(first.events, Kind::Terminated));

  // The later tree is its own, and still there to be ended.
  EXPECT_TRUE(holds_job(job_key(second->child)));
  EXPECT_TRUE(platform::end_process_tree(second->child, 20s));
  ASSERT_TRUE(next_of(second->events, Kind::Terminated));
}

TEST(ProcessTree, AnUnknownJobEndsNothing) {
  EXPECT_FALSE(platform::end_child_job(GetCurrentProcessId(), "not-ours", 100ms));
  // Still running: the test itself was the pid given.
  SUCCEED();
}

// The shell's own threads end while it exits (the child's reader once the backend is gone): a
// process whose exit deadlocks with a thread's end never ends. Each run lets its threads go as
// exit begins; such a deadlock takes about one run in two, so a dozen find it. Wine itself now
// and then leaves a run hanging, about one in a few hundred under load: in its start, before
// any code of its own runs (such a run is started again, as that is not the exit being tested),
// or in an exit like this one. So a single run hung in its exit is taken for wine's; two are a
// deadlock of ours.
TEST(ProcessExit, EndsWhileItsThreadsEnd) {
  platform::Command probe = platform::sidecar_command("dornix-exit-probe").value();
  probe.args = {"16"};
  std::vector<platform::SpawnedChild> runs;
  for (int i = 0; i < 12; ++i) runs.push_back(spawn_retrying(probe));
  int hung = 0;
  for (auto& run : runs) {
    std::optional<ChildEvent> said;
    for (int attempt = 1; !(said = next_of(run.events, Kind::Stdout)) && attempt < 3; ++attempt) {
      (void)run.child.kill();
      run = spawn_retrying(probe);
    }
    ASSERT_TRUE(said) << "a run never got going";
    EXPECT_EQ(said->text().rfind("started 16", 0), 0u) << said->text();
    auto end = next_of(run.events, Kind::Terminated);
    if (end) {
      EXPECT_EQ(end->code, 0);
    } else {
      ++hung;
    }
    (void)run.child.kill();
  }
  EXPECT_LE(hung, 1) << hung << " of " << runs.size() << " runs did not end";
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
    auto held = inhibitor.hold();
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(inhibitor.hold());  // held already: no second call
    inhibitor.release();
    inhibitor.release();
  }
  EXPECT_EQ(g_calls, (std::vector<std::uint32_t>{0x80000001, 0x80000000}));

  g_calls.clear();
  g_answer = 0;
  g_error = ERROR_ACCESS_DENIED;
  platform::ExecutionStateInhibitor refused(&fake_set_state);
  auto denied = refused.hold();
  ASSERT_FALSE(denied);
  EXPECT_FALSE(refused.held());
  EXPECT_NE(denied.error().find("(0x80070005)"), std::string::npos) << denied.error();
  g_error = 0;
  auto no_code = refused.hold();
  ASSERT_FALSE(no_code);
  ASSERT_GE(no_code.error().size(), 12u);
  EXPECT_EQ(no_code.error().substr(no_code.error().size() - 12), "(0x00000000)") << no_code.error();
}

TEST(KeepAwake, HresultMapping) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {5, 0x80070005}, {0x12345, 0x80072345}, {0x80004005, 0x80004005}};
  for (auto [error, hresult] : cases) EXPECT_EQ(platform::hresult_from_win32(error), hresult) << error;
}

TEST(KeepAwake, WorkerHoldsTheRealExecutionStateThenIdles) {
  auto [sender, receiver] = dornix::keep_awake::make_channel<bool>();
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
  // The text handed to the backend holds the system's separator only.
  for (const char* relative : {"resources/dist", "resources\\dist", "resources//dist/"}) {
    auto dist = platform::resolve_resource_path(relative);
    ASSERT_TRUE(dist) << dist.error();
    EXPECT_EQ(dist->native(), exe->parent_path().native() + L"\\resources\\dist") << relative;
    EXPECT_EQ(platform::path_text(*dist).find('/'), std::string::npos) << platform::path_text(*dist);
  }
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

namespace {

dornix::test::ImportPatch* g_write_patch = nullptr;

// A file that takes at most a few bytes per write, as a pipe or a network share may.
BOOL WINAPI short_write_file(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  using Write = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  return g_write_patch->original<Write>()(file, data, std::min<DWORD>(size, 7), written, overlapped);
}

}  // namespace

TEST(DataFolder, FailureLogGoesOnAfterAShortWrite) {
  auto dir = platform::resolve_app_data_dir("com.dornix.test-" + unique_suffix());
  ASSERT_TRUE(dir);
  {
    dornix::test::ImportPatch patch("kernel32.dll", "WriteFile", reinterpret_cast<const void*>(&short_write_file));
    ASSERT_TRUE(patch.active());
    g_write_patch = &patch;
    dornix::app::record_startup_failure(*dir, "shell_sidecar_spawn_failed", "0.1.23");
    g_write_patch = nullptr;
  }
  std::ifstream in(*dir / "startup-failures.jsonl", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  fs::remove_all(*dir, ec);
  ASSERT_FALSE(content.empty());
  ASSERT_EQ(content.back(), '\n') << content;
  const auto record = nlohmann::json::parse(content);
  EXPECT_EQ(record["reason"], "shell_sidecar_spawn_failed");
  EXPECT_EQ(record["app_version"], "0.1.23");
}

// Surrogate pairs stay characters when the same text also holds an unpaired surrogate.
TEST(Text, NarrowReplacesOnlyUnpairedSurrogates) {
  const wchar_t pair_then_lone[] = {0xD83D, 0xDE00, 0xD800, 0};
  EXPECT_EQ(dornix::base::narrow(pair_then_lone), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
  const wchar_t lone_then_pair[] = {0xDC00, L'a', 0xD83D, 0xDE00, 0};
  EXPECT_EQ(dornix::base::narrow(lone_then_pair),
            "\xEF\xBF\xBD"
            "a\xF0\x9F\x98\x80");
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
  platform::Command probe = platform::sidecar_command("dornix-instance-probe").value();
  probe.args = {id, "--asistente", "ñandú"};
  auto spawned = spawn_retrying(probe);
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

  // In-process too, and once the first is gone the name is free again. A command line that
  // cannot be handed over is refused, never run beside the instance.
  auto second = platform::SingleInstance::acquire(id, {"again"}, "D:\\", nullptr);
  EXPECT_EQ(second.role, platform::SingleInstance::Role::HandedOver);
  auto too_long = platform::SingleInstance::acquire(
      id, {"dornix.exe", std::string(platform::kInstanceMessageLimit, 'a')}, "D:\\", nullptr);
  EXPECT_EQ(too_long.role, platform::SingleInstance::Role::Refused);
  EXPECT_EQ(too_long.guard, nullptr);
  EXPECT_NE(too_long.reason.find("too long"), std::string::npos) << too_long.reason;
  first.guard.reset();
  auto third = platform::SingleInstance::acquire(id, {"third"}, "C:\\", nullptr);
  EXPECT_EQ(third.role, platform::SingleInstance::Role::Primary);
  EXPECT_TRUE(third.guard->guarding());
}

namespace {

struct HandOverSeen {
  int launch_code = -1;  // the probe's: 0 handed over, 2 runs as the instance, 5 refused, 4 its
                         // tokens could not be changed
  int received = 0;      // hand-overs the instance took
  std::string errors;    // what the probe wrote to standard error
};

// The probe's exit codes.
constexpr int kHandedOver = 0;
constexpr int kRunsAsInstance = 2;
constexpr int kRefused = 5;

// The probe's end; its standard error lines are added to `errors`.
std::optional<ChildEvent> probe_end(platform::SpawnedChild& probe, std::string& errors) {
  std::vector<ChildEvent> others;
  auto end = next_of(probe.events, Kind::Terminated, &others);
  for (const ChildEvent& e : others)
    if (e.kind == Kind::Stderr) errors += std::string(e.text()) + "\n";
  return end;
}

// A launch (the probe) against an instance in this process, with the other processes' tokens
// read changed (peer_token.hpp's form) in the launch or in the instance.
HandOverSeen hand_over_with_tokens_changed(const std::string& change, bool in_launch) {
  HandOverSeen seen;
  std::optional<dornix::test::PeerTokens> here;
  if (!in_launch) {
    DWORD integrity = 0;
    here.emplace(*dornix::test::PeerTokens::parse(change, integrity), integrity);
    if (!here->active()) {
      ADD_FAILURE() << "the tokens could not be changed here";
      return seen;
    }
  }
  static int launches = 0;
  const std::string id = "com.dornix.test-" + unique_suffix() + "-" + std::to_string(++launches);
  std::atomic<int> received{0};
  auto first = platform::SingleInstance::acquire(id, {"dornix.exe"}, "C:\\",
                                                 [&](std::vector<std::string>, std::string) { ++received; });
  if (!(first.guard && first.guard->guarding())) {
    ADD_FAILURE() << "no instance to launch against";
    return seen;
  }
  platform::Command probe = platform::sidecar_command("dornix-instance-probe").value();
  probe.args = {id, "--asistente"};
  if (in_launch) probe.set_env("DORNIX_TEST_PEER_TOKEN", change);
  auto spawned = spawn_retrying(probe);
  auto end = probe_end(spawned, seen.errors);
  if (!end) {
    ADD_FAILURE() << "the launch never ended";
    return seen;
  }
  seen.launch_code = end->code.value_or(-1);
  first.guard.reset();  // its listener ends: nothing can come later
  seen.received = received;
  return seen;
}

}  // namespace

// The hand-over's peers as only real Windows makes them: the launch reads the running
// instance's token and the running instance the launch's, and neither hands anything to a peer
// that is not one of us. A launch that meets a squatter's pipe runs as the instance, unguarded,
// as nobody else may keep the shell from starting; one that its own instance turns away is
// refused, as it must never run beside it.
TEST(SingleInstance, NoHandOverWithAPeerThatIsNotOneOfUs) {
  struct Case {
    const char* what;
    std::string change;
    bool in_launch;  // the launch sees the instance changed; else the instance the launch
  };
  const Case cases[] = {
      {"an instance at low integrity", "integrity:0x1000", true},
      {"an instance in another session", "session", true},
      {"an instance of another user", "user", true},
      {"an instance in an AppContainer", "app-container", true},
      {"a launch at low integrity", "integrity:0x1000", false},
      {"a launch in another session", "session", false},
      {"a launch of another user", "user", false},
      {"a launch in an AppContainer", "app-container", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HandOverSeen seen = hand_over_with_tokens_changed(c.change, c.in_launch);
    EXPECT_EQ(seen.launch_code, c.in_launch ? kRunsAsInstance : kRefused) << seen.errors;
    EXPECT_EQ(seen.received, 0);
  }
}

// An elevated instance labels its objects at medium and takes the user's ordinary launches from
// there; an elevated launch does not hand over to an instance at medium, nor runs beside it: it
// is refused, the running instance to be closed first.
TEST(SingleInstance, AnElevatedInstanceTakesTheUsersLaunchesAtMedium) {
  const auto own = platform::read_instance_token(GetCurrentProcess());
  ASSERT_TRUE(own);
  if (own->integrity <= SECURITY_MANDATORY_MEDIUM_RID) GTEST_SKIP() << "this process does not run elevated";
  const HandOverSeen from_medium = hand_over_with_tokens_changed("integrity:0x2000", false);
  EXPECT_EQ(from_medium.launch_code, kHandedOver);
  EXPECT_EQ(from_medium.received, 1);
  const HandOverSeen to_medium = hand_over_with_tokens_changed("integrity:0x2000", true);
  EXPECT_EQ(to_medium.launch_code, kRefused);
  EXPECT_EQ(to_medium.received, 0);
  EXPECT_NE(to_medium.errors.find("must be closed first"), std::string::npos) << to_medium.errors;
}

namespace {

// A security descriptor from its text form, for a test's own objects.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit Descriptor(const std::wstring& sddl) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
  }
  ~Descriptor() {
    if (sd) LocalFree(sd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  SECURITY_ATTRIBUTES attributes() { return {sizeof(SECURITY_ATTRIBUTES), sd, FALSE}; }
};

std::wstring own_sid_text() {
  const auto own = platform::read_instance_token(GetCurrentProcess());
  LPWSTR text = nullptr;
  if (!own || !ConvertSidToStringSidW(const_cast<std::uint8_t*>(own->user.data()), &text)) return {};
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// The lock's name beside the pipe's, as the guard makes it.
std::wstring lock_name_for(const std::wstring& pipe_name) {
  return L"Local\\" + pipe_name.substr(pipe_name.rfind(L'\\') + 1) + L".lock";
}

// Overlapped I/O on a pipe until it is done or `stop` is set.
bool pipe_io(HANDLE pipe, bool write, void* data, DWORD size, HANDLE stop) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  platform::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (DWORD done = 0; done < size;) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    BOOL ok = write ? WriteFile(pipe, bytes + done, size - done, nullptr, &ov)
                    : ReadFile(pipe, bytes + done, size - done, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {event.h, stop};
    DWORD n = 0;
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &n, TRUE);
      return false;
    }
    if (!GetOverlappedResult(pipe, &ov, &n, FALSE) || n == 0) return false;
    done += n;
  }
  return true;
}

// The user's own instance as a test makes it, under the names of `identifier`: the lock and the
// pipe owned by the user and labelled as the guard labels them, and a listener that treats each
// launch as `answer` says.
class OwnInstanceStandIn {
 public:
  enum class Answer { Never, HangUp, WrongByte, NoPipe };

  OwnInstanceStandIn(const std::string& identifier, Answer answer)
      : answer_(answer), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    const std::wstring pipe_name = platform::SingleInstance::folder_for(identifier).native();
    const std::wstring user = own_sid_text();
    if (pipe_name.empty() || user.empty()) return;
    Descriptor owned(L"O:" + user + L"D:P(A;;GA;;;" + user + L")S:(ML;;NWNRNX;;;ME)");
    SECURITY_ATTRIBUTES sa = owned.attributes();
    lock_ = platform::Handle(CreateMutexW(&sa, FALSE, lock_name_for(pipe_name).c_str()));
    if (!lock_ || GetLastError() == ERROR_ALREADY_EXISTS) return;
    if (answer_ != Answer::NoPipe) {
      pipe_ = platform::Handle(
          CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, &sa));
      if (!pipe_) return;
      thread_ = std::thread([this] { serve(); });
    }
    ready_ = true;
  }
  ~OwnInstanceStandIn() {
    SetEvent(stop_.h);
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return ready_; }
  int messages() const { return messages_; }

 private:
  void serve() {
    platform::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    if (!ConnectNamedPipe(pipe_.h, &ov)) {
      if (GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {event.h, stop_.h};
        DWORD n = 0;
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(pipe_.h, &ov);
          GetOverlappedResult(pipe_.h, &ov, &n, TRUE);
          return;
        }
      } else if (GetLastError() != ERROR_PIPE_CONNECTED) {
        return;
      }
    }
    if (answer_ == Answer::Never) {
      WaitForSingleObject(stop_.h, INFINITE);  // holds the launch without a word
      return;
    }
    unsigned char head[4];
    if (!pipe_io(pipe_.h, false, head, 4, stop_.h)) return;
    std::string body(platform::instance_message_length(head), '\0');
    if (!body.empty() && !pipe_io(pipe_.h, false, body.data(), static_cast<DWORD>(body.size()), stop_.h)) return;
    ++messages_;
    if (answer_ == Answer::WrongByte) {
      std::uint8_t wrong = 0x15;
      pipe_io(pipe_.h, true, &wrong, 1, stop_.h);
      FlushFileBuffers(pipe_.h);
    }
    DisconnectNamedPipe(pipe_.h);  // hangs up
    WaitForSingleObject(stop_.h, INFINITE);
  }

  Answer answer_;
  platform::Handle stop_;
  platform::Handle lock_;
  platform::Handle pipe_;
  std::thread thread_;
  std::atomic<int> messages_{0};
  bool ready_ = false;
};

}  // namespace

// The user's own instance holds the guard but does not take the hand-over: a second dornix.exe
// is refused with the reason (the build fails: exit code 101) and starts no backend, where it
// once ran beside it, two backends on one data folder.
TEST(SingleInstance, ALaunchThatItsOwnInstanceDoesNotTakeIsRefused) {
  using Answer = OwnInstanceStandIn::Answer;
  const struct {
    const char* what;
    Answer answer;
    const char* reason;
  } cases[] = {
      {"it never answers", Answer::Never, "did not accept the hand-over"},
      {"it takes the hand-over and hangs up", Answer::HangUp, "did not accept the hand-over"},
      {"it answers with a wrong byte", Answer::WrongByte, "did not accept the hand-over"},
      {"it holds the lock with no pipe", Answer::NoPipe, "does not listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnInstanceStandIn running("com.dornix", c.answer);
    ASSERT_TRUE(running.ready()) << "the names are taken: " << GetLastError();
    TempDir work;
    const fs::path report = work.path() / "backend.jsonl";
    platform::Command launch;
    launch.program = platform::current_exe_path()->parent_path() / L"dornix.exe";
    launch.args = {"--assistant"};
    launch.set_env("DORNIX_TEST_BACKEND_REPORT", dornix::base::narrow(report.native()));
    auto spawned = spawn_retrying(launch);
    std::string errors;
    auto end = probe_end(spawned, errors);
    if (!end) {
      ADD_FAILURE() << "the second launch kept running beside its own instance";
      EXPECT_FALSE(fs::exists(report)) << "a second backend started";
      (void)spawned.child.kill();
      continue;
    }
    EXPECT_EQ(end->code, 101) << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(report)) << "a second backend started";
    EXPECT_EQ(running.messages(), c.answer == Answer::HangUp || c.answer == Answer::WrongByte ? 1 : 0);
  }
}

// A lock that is not the user's own instance's, with no pipe: the launch runs as the instance
// at once, unguarded, since waiting for it, or refusing, would let anyone keep the shell from
// starting.
TEST(SingleInstance, ALockThatIsNotTheUsersOwnLetsTheLaunchRun) {
  const std::wstring user = own_sid_text();
  ASSERT_FALSE(user.empty());
  const struct {
    const char* what;
    std::wstring sddl;
  } cases[] = {
      {"a lock of the user's at low integrity", L"O:" + user + L"D:P(A;;GA;;;WD)S:(ML;;NW;;;LW)"},
      {"a lock another user owns", L"O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;WD)S:(ML;;NW;;;ME)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    static int made = 0;
    const std::string id = "com.dornix.test-" + unique_suffix() + "-lock-" + std::to_string(++made);
    Descriptor squatter(c.sddl);
    ASSERT_NE(squatter.sd, nullptr);
    SECURITY_ATTRIBUTES sa = squatter.attributes();
    platform::Handle lock(
        CreateMutexW(&sa, FALSE, lock_name_for(platform::SingleInstance::folder_for(id).native()).c_str()));
    if (!lock) {
      ADD_FAILURE() << "the squatter's lock cannot be made here: " << GetLastError();
      continue;
    }
    platform::Command probe = platform::sidecar_command("dornix-instance-probe").value();
    probe.args = {id};
    auto spawned = spawn_retrying(probe);
    std::string errors;
    auto end = probe_end(spawned, errors);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, kRunsAsInstance) << errors;
  }
}

TEST(SingleInstance, IdentifierMustBePlain) {
  for (const char* bad : {"", ".hidden", "a\\b", "a/b", "x:y"})
    EXPECT_TRUE(platform::SingleInstance::folder_for(bad).empty()) << bad;
}

// The pipe is machine-wide and the lock belongs to the session: the pipe's name carries the
// session, so the same user in two sessions gets two guards that never meet.
TEST(SingleInstance, PipeNameCarriesTheUserAndTheSession) {
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  const std::wstring name = platform::SingleInstance::folder_for("com.dornix").native();
  const std::wstring tail = L"-" + std::to_wstring(session);
  ASSERT_GT(name.size(), tail.size());
  EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << dornix::base::narrow(name);
  EXPECT_EQ(name.rfind(L"\\\\.\\pipe\\com.dornix-S-1-", 0), 0u) << dornix::base::narrow(name);
}

TEST(SingleInstance, OwnTokenIsReadWhole) {
  auto own = platform::read_instance_token(GetCurrentProcess());
  ASSERT_TRUE(own);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(own->session, session);
  EXPECT_TRUE(IsValidSid(own->user.data()));
  EXPECT_GE(own->integrity, DWORD{SECURITY_MANDATORY_LOW_RID});
  EXPECT_FALSE(own->app_container);
  EXPECT_TRUE(platform::trusted_instance_peer(*own, *own, platform::InstancePeer::Running));
}

// Whom a launch hands its arguments to, and whom the running instance takes them from. Only
// real Windows makes tokens at other levels or in other sessions, so the decision is checked
// on its own.
TEST(SingleInstance, PeerMustMatchUserSessionAndIntegrity) {
  using platform::InstancePeer;
  using Owner = platform::InstanceOwner;
  const std::vector<std::uint8_t> user = {1, 1, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};
  const std::vector<std::uint8_t> other = {1, 1, 0, 0, 0, 0, 0, 5, 22, 0, 0, 0};
  const platform::InstanceToken medium{user, 1, SECURITY_MANDATORY_MEDIUM_RID, false};
  const platform::InstanceToken elevated{user, 1, SECURITY_MANDATORY_HIGH_RID, false};
  const platform::InstanceToken low{user, 1, SECURITY_MANDATORY_LOW_RID, false};
  struct Case {
    const char* what;
    platform::InstanceToken ours, peer;
    bool running, launch;  // trusted as the running instance, as a launch
    // whose the peer is as the running instance: a launch hands over, is refused, or runs
    platform::InstanceOwner owner;
  };
  const Case cases[] = {
      {"the same user, session and level", medium, medium, true, true, Owner::Ours},
      {"a higher level (elevated)", medium, elevated, true, true, Owner::Ours},
      {"a lower level", medium, low, false, false, Owner::Stranger},
      {"untrusted level", medium, {user, 1, SECURITY_MANDATORY_UNTRUSTED_RID, false}, false, false, Owner::Stranger},
      {"medium plus is not below medium",
       medium,
       {user, 1, SECURITY_MANDATORY_MEDIUM_RID + 0x100, false},
       true,
       true,
       Owner::Ours},
      {"another session", medium, {user, 2, SECURITY_MANDATORY_MEDIUM_RID, false}, false, false, Owner::Stranger},
      {"another user", medium, {other, 1, SECURITY_MANDATORY_MEDIUM_RID, false}, false, false, Owner::Stranger},
      {"an AppContainer at our level",
       medium,
       {user, 1, SECURITY_MANDATORY_MEDIUM_RID, true},
       false,
       false,
       Owner::Stranger},
      // The user's ordinary launches hand over to an elevated instance; an elevated launch
      // never hands over to the user's ordinary instance, and is refused beside it.
      {"elevated: a launch at medium", elevated, medium, false, true, Owner::OursBelow},
      {"elevated: a launch at low", elevated, low, false, false, Owner::Stranger},
      {"elevated: another session at medium",
       elevated,
       {user, 2, SECURITY_MANDATORY_MEDIUM_RID, false},
       false,
       false,
       Owner::Stranger},
      {"low: a peer at low", low, low, true, true, Owner::Ours},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::trusted_instance_peer(c.ours, c.peer, InstancePeer::Running), c.running) << c.what;
    EXPECT_EQ(platform::trusted_instance_peer(c.ours, c.peer, InstancePeer::Launch), c.launch) << c.what;
    EXPECT_EQ(platform::instance_owner(c.ours, c.peer), c.owner) << c.what;
  }
  const platform::InstanceToken unknown{{}, 1, SECURITY_MANDATORY_MEDIUM_RID, false};
  EXPECT_FALSE(platform::trusted_instance_peer(unknown, unknown, InstancePeer::Launch));
  platform::InstanceToken contained = medium;
  contained.app_container = true;
  EXPECT_TRUE(platform::trusted_instance_peer(contained, contained, InstancePeer::Launch));
}

namespace {

// The mandatory label of a kernel object: its level's RID and its policy; nothing without one.
std::optional<std::pair<DWORD, DWORD>> mandatory_label(HANDLE object, SE_OBJECT_TYPE type) {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, type, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::pair<DWORD, DWORD>> out;
  for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    PSID sid = &label->SidStart;
    out = std::pair{*GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u), label->Mask};
  }
  LocalFree(sd);
  return out;
}

}  // namespace

// Both objects keep processes of lower integrity out: labelled at our own level (at medium when
// we run elevated), with no read, write or wait from below. Wine keeps the label but does not
// enforce it; Windows does.
TEST(SingleInstance, LockAndPipeAreLabelledAtOurIntegrity) {
  auto own = platform::read_instance_token(GetCurrentProcess());
  ASSERT_TRUE(own);
  const std::string id = "com.dornix.test-" + unique_suffix();
  auto first = platform::SingleInstance::acquire(id, {"dornix.exe"}, "C:\\", nullptr);
  ASSERT_TRUE(first.guard && first.guard->guarding());
  const std::wstring pipe_name = first.guard->folder().native();
  const std::wstring lock_name = L"Local\\" + pipe_name.substr(pipe_name.rfind(L'\\') + 1) + L".lock";
  const DWORD level = std::min<DWORD>(own->integrity, SECURITY_MANDATORY_MEDIUM_RID);
  const DWORD policy =
      SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP | SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP;

  HANDLE lock = OpenMutexW(READ_CONTROL, FALSE, lock_name.c_str());
  ASSERT_NE(lock, nullptr) << GetLastError();
  auto lock_label = mandatory_label(lock, SE_KERNEL_OBJECT);
  CloseHandle(lock);
  ASSERT_TRUE(lock_label);
  EXPECT_EQ(lock_label->first, level);
  EXPECT_EQ(lock_label->second, policy);

  // Opening the pipe takes the listening instance; the guard drops a peer that sends nothing.
  HANDLE pipe = CreateFileW(pipe_name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  auto pipe_label = mandatory_label(pipe, SE_KERNEL_OBJECT);
  CloseHandle(pipe);
  ASSERT_TRUE(pipe_label);
  EXPECT_EQ(pipe_label->first, level);
  EXPECT_EQ(pipe_label->second, policy);

  // The guard still hands over after that peer.
  auto second = platform::SingleInstance::acquire(id, {"again"}, "D:\\", nullptr);
  EXPECT_EQ(second.role, platform::SingleInstance::Role::HandedOver);
}
