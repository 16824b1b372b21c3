#pragma once
// Installing a verified update package. On Linux the package is a gzip tar archive of the
// installed folder (the shell, the backend, resources/): it is unpacked into a new folder
// beside the install, which then takes the install's place by renames.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/expected.hpp"

namespace dornix::update {

// The most a package may unpack to, and the most that is downloaded.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

// Unpacks `package` into the empty folder `into`. Refused, with the entry named: absolute
// paths, "..", links whose target lies outside the folder, devices, FIFOs and sockets, and a
// total size above `max_bytes`. Nothing is ever written outside `into`.
base::Expected<void> unpack_package(std::span<const std::uint8_t> package, const std::filesystem::path& into,
                                    std::uint64_t max_bytes = kMaxUnpackedBytes);

// Unpacks into a new folder beside `install_dir`, checks that it holds `executable_name`, then
// swaps it in. Any failure leaves `install_dir` as it was.
base::Expected<void> install_package(std::span<const std::uint8_t> package, const std::filesystem::path& install_dir,
                                     const std::string& executable_name, std::uint64_t max_bytes = kMaxUnpackedBytes);

}  // namespace dornix::update
