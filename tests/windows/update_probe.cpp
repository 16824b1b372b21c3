// The update's install step as the shell runs it, in a process of its own since it ends the
// process.
//   dornix-update-probe.exe PACKAGE CLEANUP_MARKER   installs PACKAGE; writes CLEANUP_MARKER
//                                                    from the clean-up before exit
//   dornix-update-probe.exe                          as the launched installer: writes the file
//                                                    that DORNIX_TEST_INSTALLED names
// With DORNIX_TEST_SHELL_EXECUTE=FILE the shell's launch calls are recorded in FILE, one JSON
// line each, with whether COM was up on the calling thread; an MSI package's launch is then
// not passed on to the system (its msiexec would only show a dialog about a package that is
// none). DORNIX_TEST_SHELL_EXECUTE_FAIL=CODE makes every launch fail with that error.
// DORNIX_TEST_LONG_TEMP=1: the temporary folder is read as a system that allows long paths
// gives it (TMP whole, the size needed answered when the buffer is short), where wine holds it
// to MAX_PATH.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "import_patch.hpp"
#include "platform/paths.hpp"
#include "update/install.hpp"

namespace {

using dornix::test::ImportPatch;

std::string g_record;
std::optional<DWORD> g_fail;
ImportPatch* g_execute = nullptr;
ImportPatch* g_execute_ex = nullptr;

std::string text(const wchar_t* s) { return s ? dornix::base::narrow(s) : std::string(); }

// Whether the calling thread has COM up: initialising it once more only counts it again.
bool com_is_up() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (SUCCEEDED(hr)) CoUninitialize();
  return hr == S_FALSE || hr == RPC_E_CHANGED_MODE;
}

void record(nlohmann::json call) {
  call["com"] = com_is_up();
  std::ofstream(std::filesystem::path(dornix::base::widen(g_record)), std::ios::app) << call.dump() << "\n";
}

bool is_msiexec(const wchar_t* file) {
  const std::wstring f = file ? file : L"";
  return f.size() >= 11 && _wcsicmp(f.c_str() + f.size() - 11, L"msiexec.exe") == 0;
}

HINSTANCE WINAPI fake_execute(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                              INT show) {
  record({{"function", "ShellExecuteW"},
          {"verb", text(verb)},
          {"file", text(file)},
          {"parameters", text(parameters)},
          {"directory", text(directory)}});
  if (g_fail) {
    SetLastError(*g_fail);
    return reinterpret_cast<HINSTANCE>(SE_ERR_NOASSOC);
  }
  if (is_msiexec(file)) return reinterpret_cast<HINSTANCE>(42);
  using Execute = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  return g_execute->original<Execute>()(window, verb, file, parameters, directory, show);
}

BOOL WINAPI fake_execute_ex(SHELLEXECUTEINFOW* info) {
  record({{"function", "ShellExecuteExW"},
          {"mask", info->fMask},
          {"verb", text(info->lpVerb)},
          {"file", text(info->lpFile)},
          {"parameters", text(info->lpParameters)},
          {"directory", text(info->lpDirectory)}});
  if (g_fail) {
    info->hInstApp = reinterpret_cast<HINSTANCE>(SE_ERR_NOASSOC);
    SetLastError(*g_fail);
    return FALSE;
  }
  if (is_msiexec(info->lpFile)) {
    info->hInstApp = reinterpret_cast<HINSTANCE>(42);
    return TRUE;
  }
  using ExecuteEx = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
  return g_execute_ex->original<ExecuteEx>()(info);
}

DWORD WINAPI long_temp_path(DWORD size, LPWSTR buffer) {
  std::wstring tmp(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"TMP", tmp.data(), static_cast<DWORD>(tmp.size()));
  if (n == 0 || n >= tmp.size()) return 0;
  tmp.resize(n);
  if (tmp.back() != L'\\') tmp += L'\\';
  if (tmp.size() + 1 > size) return static_cast<DWORD>(tmp.size() + 1);
  std::copy(tmp.c_str(), tmp.c_str() + tmp.size() + 1, buffer);
  return static_cast<DWORD>(tmp.size());
}

}  // namespace

int main() {
  auto args = dornix::platform::collect_args();
  if (args.size() == 1) {
    const char* marker = std::getenv("DORNIX_TEST_INSTALLED");
    if (marker == nullptr) return 4;
    std::ofstream(std::filesystem::path(dornix::base::widen(marker))) << "installed\n";
    return 0;
  }
  if (args.size() != 3) return 3;
  std::optional<ImportPatch> execute, execute_ex, temp_path;
  if (std::getenv("DORNIX_TEST_LONG_TEMP") != nullptr)
    temp_path.emplace("kernel32.dll", "GetTempPathW", reinterpret_cast<const void*>(&long_temp_path));
  if (const char* path = std::getenv("DORNIX_TEST_SHELL_EXECUTE")) {
    g_record = path;
    if (const char* code = std::getenv("DORNIX_TEST_SHELL_EXECUTE_FAIL")) g_fail = std::strtoul(code, nullptr, 10);
    execute.emplace("shell32.dll", "ShellExecuteW", reinterpret_cast<const void*>(&fake_execute));
    execute_ex.emplace("shell32.dll", "ShellExecuteExW", reinterpret_cast<const void*>(&fake_execute_ex));
    g_execute = &*execute;
    g_execute_ex = &*execute_ex;
  }
  std::ifstream in(std::filesystem::path(dornix::base::widen(args[1])), std::ios::binary);
  std::vector<std::uint8_t> package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  dornix::update::InstallTarget target;
  const std::string cleanup = args[2];
  target.before_exit = [cleanup] {
    std::ofstream(std::filesystem::path(dornix::base::widen(cleanup))) << "cleaned up\n";
  };
  auto result = dornix::update::install_verified_package(package, target);
  if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
  return 5;
}
