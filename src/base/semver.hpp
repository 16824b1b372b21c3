#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dornix::base {

// A semantic version (major.minor.patch[-pre][+build]), strictly parsed.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: no pre-release
  std::string build;  // empty: no build metadata

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Precedence order; build metadata is ignored.
  int compare(const SemVer& other) const;
  bool operator==(const SemVer& o) const { return compare(o) == 0 && build == o.build; }
};

}  // namespace dornix::base
