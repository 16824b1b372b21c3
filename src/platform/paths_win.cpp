#include <windows.h>
// Included after windows.h, which they need.
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace dornix::platform {

namespace {

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace

base::Expected<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  if (!plain_file_name(identifier)) return base::Error{"invalid application identifier"};
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr) || folder == nullptr) {
    if (folder != nullptr) CoTaskMemFree(folder);
    return base::Error{"unknown roaming application-data folder"};
  }
  std::filesystem::path base(folder);
  CoTaskMemFree(folder);
  return base / base::widen(identifier);
}

base::Expected<std::filesystem::path> resolve_resource_path(std::string_view relative) {
  std::filesystem::path rel(base::widen(relative));
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return base::Error{"resource path must be relative"};
  for (const auto& part : rel)
    if (part == L"..") return base::Error{"resource path leaves the resource folder"};
  auto exe = current_exe_path();
  if (!exe || !exe->has_parent_path()) return base::Error{"cannot find the resource folder"};
  // Joined part by part, so the text handed on holds backslashes only.
  std::filesystem::path out = exe->parent_path();
  for (const auto& part : rel)
    if (!part.empty() && part != L".") out /= part;
  return out;
}

// The wide command line, split by the system's own rules: main's narrow argv would have lost
// every character outside the ANSI code page.
std::vector<std::string> collect_args() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(base::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::string path_text(const std::filesystem::path& path) { return base::narrow(path.native()); }

std::string path_bytes(const std::filesystem::path& path) { return base::narrow(path.native()); }

}  // namespace dornix::platform
