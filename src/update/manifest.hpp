#pragma once
// The release manifest that the update endpoint serves (a JSON document of our own design, see
// the README): the release's version, notes and date, and one signed package per target.
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/semver.hpp"

namespace dornix::update {

inline constexpr std::string_view kTargetLinuxX86_64 = "linux-x86_64";
inline constexpr std::string_view kTargetWindowsX86_64 = "windows-x86_64";
inline constexpr std::string_view kTargetUnknown = "linux-unknown";  // a machine no release is built for

// The target this shell was built for ("linux-x86_64", "windows-x86_64", ...): manifest_linux.cpp,
// manifest_win.cpp.
std::string_view current_target();

// An offered release for one target.
struct Update {
  std::string version;          // as the manifest writes it
  std::string current_version;  // the running shell's
  std::optional<std::string> body;
  std::optional<std::string> date;
  std::string target;
  std::string download_url;  // https only
  std::string signature;     // the minisign signature file's text
};

// Parses the manifest and picks `target`. Nothing when the release is not newer than
// `running` (pre-releases rank below their release). An error for a document that is not a
// manifest, a version that is not a semantic version, a missing target, or a package address
// that is not an https address.
base::Expected<std::optional<Update>> parse_release_manifest(std::string_view text, std::string_view target,
                                                             const base::SemVer& running);

}  // namespace dornix::update
