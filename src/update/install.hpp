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
#include <vector>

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
  std::vector<std::string> required_files;  // Linux: more files the package must hold beside it
};

// Installs a package that verified. On Linux: install_package, returning when it is in place.
// On Windows: launch_installer; it returns only with an error.
base::Expected<void> install_verified_package(std::span<const std::uint8_t> package, const InstallTarget& target);

// Whether this user can install over `install_dir` (empty when it is not known). On Linux:
// check_replaceable. On Windows always: the installer asks for the rights it needs.
base::Expected<void> check_can_install(const std::filesystem::path& install_dir);

// What a package must hold beside the executable, as InstallTarget::required_files: on Linux the
// page bridge's extension, without which no page of the new install could call the shell.
std::vector<std::string> required_install_files();

// Each system's own steps follow, defined only in its own file: the shared code calls none of them.

// ---- Windows (install_win.cpp) ----------------------------------------------------------------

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

// Runs `before_exit`, opens the installer (an MSI package through the system folder's msiexec)
// and ends the process with exit code 0 whether or not the launch succeeded.
[[noreturn]] void launch_installer_and_exit(const PreparedInstaller& installer,
                                            const std::function<void()>& before_exit);

// ---- Linux (install_linux.cpp) ----------------------------------------------------------------

// Unpacks `package` into the empty folder open as the descriptor `into`. Refused, with the
// entry named: absolute paths, "..", links whose target lies outside the folder, devices, FIFOs
// and sockets, and a total size above `max_bytes`. Nothing is ever written outside `into`.
base::Expected<void> unpack_package(std::span<const std::uint8_t> package, int into,
                                    std::uint64_t max_bytes = kMaxUnpackedBytes);

// Whether this user can replace `install_dir` as a whole: it and everything in it the user's
// own, its folders writable and no mount among them, and the folder holding it writable.
// Otherwise the swap would fail, or leave the old install beside the new one for good. Reads
// only.
base::Expected<void> check_replaceable(const std::filesystem::path& install_dir);

// Refused unless check_replaceable holds. Unpacks into a new folder beside `install_dir`, checks that it holds
// `executable_name` and each of `required_files` as a file, writes it to disk, then swaps it in: in one exchange where
// the file system has it, else entry by entry after a journal (the install keeps its name and its executable
// throughout). Every step acts through the folders opened for the check, not their paths. Any failure before the swap
// leaves `install_dir` as it was; a swap without exchange that fails part-way is finished by
// tidy_interrupted_updates. When the install folder or one above it is moved meanwhile, the update fails: the folder
// checked keeps its old install (or, after a swap without exchange has begun, holds the new one whole) and nothing is
// written anywhere else.
base::Expected<void> install_package(std::span<const std::uint8_t> package, const std::filesystem::path& install_dir,
                                     const std::string& executable_name, std::uint64_t max_bytes = kMaxUnpackedBytes,
                                     const std::vector<std::string>& required_files = {});

// At start, and before each unpack: finishes a swap without exchange that a kill cut short,
// and removes what interrupted updates left beside `install_dir` (only folders and files of
// this user with the update's names, never through a link, none that a running update holds).
// True when a swap was finished: the running executable is then the old one.
base::Expected<bool> tidy_interrupted_updates(const std::filesystem::path& install_dir);

}  // namespace dornix::update
