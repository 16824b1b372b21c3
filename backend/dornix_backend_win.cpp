// The stand-in backend of the Windows build: speaks the shell's line protocol over its
// standard streams and listens on a real loopback port, so the shell's Windows paths can be
// driven end to end. It records what it sees as JSON lines in DORNIX_TEST_BACKEND_REPORT.
//
// Lines read from standard input (each one is also recorded):
//   echo TEXT          TEXT on standard output
//   err TEXT           TEXT on standard error
//   keep-awake on|off  "KELDA_AGENT_KEEP_AWAKE on|off" on standard output
//   spawn N            starts N grandchildren that sleep; their ids are recorded
//   exit N             ends with code N
// The end of standard input ends it with code 0 when KELDA_AGENT_WATCH_STDIN is "1".
// DORNIX_TEST_BACKEND_SPAWN=N starts N sleeping grandchildren at once (recorded at the start).
// The start record also holds the names of its whole environment and, for each standard
// stream, the rights its handle was granted and whether the pipe calls a program may make on
// it succeed.
//   dornix-backend.exe --sleeper            sleeps until ended
//   dornix-backend.exe --print-args A...    each argument as a JSON string, one a line
// winsock2.h must come before windows.h.
#include <winsock2.h>

#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

std::mutex g_report_mutex;
std::string g_report_path;

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

std::string env(const char* name) {
  std::wstring wname = widen(name);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wname.c_str(), value.data(), size));
  return narrow(value.c_str());
}

bool has_env(const char* name) {
  std::wstring wname = widen(name);
  return GetEnvironmentVariableW(wname.c_str(), nullptr, 0) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

void report(const json& event) {
  std::lock_guard lock(g_report_mutex);
  if (g_report_path.empty()) return;
  std::wstring path = widen(g_report_path);
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void write_line(HANDLE stream, const std::string& text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string line = text + "\n";
  DWORD written = 0;
  WriteFile(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The names of the whole environment, as the process received it.
json environment_names() {
  json names = json::array();
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      names.push_back(narrow(entry.substr(0, entry.find(L'=', 1)).c_str()));
    }
    FreeEnvironmentStringsW(block);
  }
  return names;
}

// What a program may do with one of its standard streams: the rights of its handle, and the
// calls that need the attribute rights.
json stream_rights(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  const bool known = NtQueryObject(h, ObjectBasicInformation, &info, sizeof info, nullptr) >= 0;
  json out = {{"access", known ? json(info.GrantedAccess) : json(nullptr)}};
  if (which == STD_INPUT_HANDLE) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    out["set_state"] = SetNamedPipeHandleState(h, &mode, nullptr, nullptr) != 0;
  } else {
    DWORD flags = 0;
    out["get_info"] = GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr) != 0;
  }
  return out;
}

std::wstring sleeper_event_name(DWORD pid) { return L"Local\\dornix-sleeper-running-" + std::to_wstring(pid); }

DWORD spawn_sleeper() {
  // The folder it was installed in may be longer than MAX_PATH.
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return 0;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    if (self.size() >= 32768) return 0;
    self.resize(self.size() * 2);
  }
  std::wstring line = L"\"" + self + L"\" --sleeper";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The grandchild inherits no handle: the tree's end must not depend on a pipe closing. Wine
  // now and then fails a launch on a loaded machine (an internal error): tried again.
  BOOL created = FALSE;
  for (int attempt = 0; attempt < 3 && !created; ++attempt) {
    created = CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                             nullptr, nullptr, &si, &pi);
  }
  if (!created) {
    write_line(GetStdHandle(STD_ERROR_HANDLE),
               "stand-in: a sleeper did not start: error " + std::to_string(GetLastError()));
    return 0;
  }
  // Reported once it runs: wine leaves a console host that is still starting when its tree is
  // ended stuck for good, holding the test's output open (ctest then waits for it).
  const HANDLE running = CreateEventW(nullptr, TRUE, FALSE, sleeper_event_name(pi.dwProcessId).c_str());
  const std::array<HANDLE, 2> waits{running, pi.hProcess};
  const bool started = running && ResumeThread(pi.hThread) != static_cast<DWORD>(-1) &&
                       WaitForMultipleObjects(2, waits.data(), FALSE, 60000) == WAIT_OBJECT_0;
  if (!started) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    write_line(GetStdHandle(STD_ERROR_HANDLE),
               "stand-in: sleeper " + std::to_string(pi.dwProcessId) + " did not run, code " + std::to_string(code));
    TerminateProcess(pi.hProcess, 1);
  }
  if (running) CloseHandle(running);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return started ? pi.dwProcessId : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--sleeper") {
    // The stand-in that started it waits for this; a sleeper started otherwise finds none.
    if (HANDLE running = OpenEventW(EVENT_MODIFY_STATE, FALSE, sleeper_event_name(GetCurrentProcessId()).c_str())) {
      SetEvent(running);
      CloseHandle(running);
    }
    Sleep(INFINITE);
    return 0;
  }
  if (argc > 1 && std::wstring(argv[1]) == L"--print-args") {
    for (int i = 2; i < argc; ++i) write_line(GetStdHandle(STD_OUTPUT_HANDLE), json(narrow(argv[i])).dump());
    return 0;
  }
  g_report_path = env("DORNIX_TEST_BACKEND_REPORT");
  json vars = json::object();
  for (const char* name :
       {"KELDA_AGENT_PORT", "KELDA_AGENT_WATCH_STDIN", "KELDA_AGENT_STORE_URL", "KELDA_AGENT_VOICE_URL",
        "KELDA_AGENT_TTS_BIN", "KELDA_AGENT_TTS_MODEL_URL", "KELDA_AGENT_DATA_DIR", "KELDA_AGENT_APP_VERSION",
        "KELDA_AGENT_FRONTEND_DIR", "KELDA_AGENT_RUNTIME_DEPS_DIR"}) {
    if (has_env(name)) vars[name] = env(name);
  }
  json sleepers = json::array();
  for (int i = std::atoi(env("DORNIX_TEST_BACKEND_SPAWN").c_str()); i > 0; --i) sleepers.push_back(spawn_sleeper());
  report({{"event", "start"},
          {"pid", GetCurrentProcessId()},
          {"env", vars},
          {"environment", environment_names()},
          {"streams",
           {{"stdin", stream_rights(STD_INPUT_HANDLE)},
            {"stdout", stream_rights(STD_OUTPUT_HANDLE)},
            {"stderr", stream_rights(STD_ERROR_HANDLE)}}},
          {"children", sleepers}});

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(std::atoi(env("KELDA_AGENT_PORT").c_str())));
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    write_line(GetStdHandle(STD_ERROR_HANDLE), "stand-in: cannot listen");
    return 4;
  }
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  write_line(err, "stand-in started");
  write_line(out, "KELDA_AGENT_LISTENING port=" + std::to_string(ntohs(address.sin_port)));

  const bool watch_stdin = env("KELDA_AGENT_WATCH_STDIN") == "1";
  std::string pending;
  char buffer[4096];
  DWORD n = 0;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    pending.append(buffer, n);
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      report({{"event", "stdin"}, {"line", line}});
      if (line.rfind("echo ", 0) == 0) {
        write_line(out, line.substr(5));
      } else if (line.rfind("err ", 0) == 0) {
        write_line(err, line.substr(4));
      } else if (line.rfind("keep-awake ", 0) == 0) {
        write_line(out, "KELDA_AGENT_KEEP_AWAKE " + line.substr(11));
      } else if (line.rfind("spawn ", 0) == 0) {
        json pids = json::array();
        for (int i = std::atoi(line.c_str() + 6); i > 0; --i) pids.push_back(spawn_sleeper());
        report({{"event", "spawned"}, {"pids", pids}});
        write_line(out, "spawned " + pids.dump());
      } else if (line.rfind("exit ", 0) == 0) {
        std::exit(std::atoi(line.c_str() + 5));
      }
    }
  }
  report({{"event", "stdin-closed"}});
  if (watch_stdin) return 0;
  Sleep(INFINITE);
  return 0;
}
