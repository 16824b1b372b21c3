#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/command_line.hpp"
#include "platform/win_error.hpp"
#include "platform/win_handle.hpp"
#include "update/restart.hpp"

namespace dornix::update {

namespace {

struct RestartTarget {
  std::mutex mutex;
  std::filesystem::path executable;
  std::vector<std::string> args;
  bool armed = false;
};

RestartTarget& target() {
  static auto* t = new RestartTarget();  // never destroyed: used while the process ends
  return *t;
}

// Windows cannot replace a process's image, so the new shell is started once this one's exit
// clean-up (its single-instance guard among it) has run.
void start_target() {
  RestartTarget& t = target();
  std::unique_lock guard(t.mutex);
  if (!t.armed) return;
  t.armed = false;
  std::wstring line;
  for (const auto& a : t.args) platform::append_quoted(line, base::widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(t.executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    base::log("updater", "cannot start the new version: " + platform::system_message(GetLastError()));
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace

void restart_app(const shell::AppHandle& app, std::filesystem::path executable, std::vector<std::string> args) {
  {
    RestartTarget& t = target();
    std::lock_guard guard(t.mutex);
    t.executable = std::move(executable);
    t.args = std::move(args);
    if (t.args.empty()) t.args.push_back(base::narrow(t.executable.native()));
    t.armed = true;
  }
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&start_target); });
  if (!app.exit_app(0)) {
    start_target();
    std::_Exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace dornix::update
