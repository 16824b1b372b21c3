#pragma once
// What the desktop services' tests share (one executable, test_services_win, a file per
// service as in src/shell/win/): the waits, names no other run has, and this executable's path,
// which is also each helper process a test starts.
#include <windows.h>

#include <chrono>
#include <string>

#include "support/main_loop_wait.hpp"
#include "support/wait_for.hpp"

namespace dornix::test {

inline constexpr auto kWait = std::chrono::seconds(20);  // generous: wine on a loaded machine is slow

inline std::string unique_suffix() {
  return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
}

inline std::wstring exe_path() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// The helper processes, each beside the tests that start it; services_main_win.cpp picks one
// by the first argument.
int hold_hotkey(const std::wstring& ready, const std::wstring& stop);  // --hold-hotkey READY STOP
int record_url(const std::wstring& file, const std::wstring& url);     // --record-url FILE URL
namespace declare_dpi {
int run();  // --declare-dpi
}

}  // namespace dornix::test
