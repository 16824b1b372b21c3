#pragma once
// Installing a verified update package. On Linux the package is a gzip tar archive of the
// installed folder (the shell, the backend, resources/): it is unpacked into a new folder
// beside the install, which then takes the install's place by renames. On Windows it is an
// installer: an executable, an MSI package, or a zip archive holding one of these; it is
// written out and launched, and the shell ends for it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/expected.hpp"

namespace dornix::update {

// The most a package may unpack to, and the most that is downloaded.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

struct InstallTarget {
  std::filesystem::path install_dir;  // the folder holding the running shell
  std::string executable_name;        // the shell's file name in it
  std::function<void()> before_exit;  // the shell's own clean-up before the process ends
  std::uint64_t max_bytes = kMaxUnpackedBytes;
};

// Installs a package that verified. On Linux: install_package, returning when it is in place.
// On Windows: launch_installer; it returns only with an error.
base::Expected<void> install_verified_package(std::span<const std::uint8_t> package, const InstallTarget& target);

#ifdef _WIN32
enum class InstallerKind { Executable, Msi };

struct PreparedInstaller {
  std::filesystem::path path;
  InstallerKind kind = InstallerKind::Executable;
};

// The installer in `package` written into the existing folder `into`: the package itself when
// it is an executable or an MSI package, else the first such entry of a zip archive (its name
// without folders). An error when the package is none of these, or when the zip entry is
// damaged or larger than `max_bytes`.
base::Expected<PreparedInstaller> prepare_installer(std::span<const std::uint8_t> package,
                                                    const std::filesystem::path& into,
                                                    std::uint64_t max_bytes = kMaxUnpackedBytes);

// Runs `before_exit`, opens the installer (an MSI package through msiexec) and ends the process
// with exit code 0 whether or not the launch succeeded.
[[noreturn]] void launch_installer_and_exit(const PreparedInstaller& installer,
                                            const std::function<void()>& before_exit);
#else
// Unpacks `package` into the empty folder `into`. Refused, with the entry named: absolute
// paths, "..", links whose target lies outside the folder, devices, FIFOs and sockets, and a
// total size above `max_bytes`. Nothing is ever written outside `into`.
base::Expected<void> unpack_package(std::span<const std::uint8_t> package, const std::filesystem::path& into,
                                    std::uint64_t max_bytes = kMaxUnpackedBytes);

// Unpacks into a new folder beside `install_dir`, checks that it holds `executable_name`, then
// swaps it in. Any failure leaves `install_dir` as it was.
base::Expected<void> install_package(std::span<const std::uint8_t> package, const std::filesystem::path& install_dir,
                                     const std::string& executable_name, std::uint64_t max_bytes = kMaxUnpackedBytes);
#endif

}  // namespace dornix::update
