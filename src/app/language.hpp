#pragma once
// The choice between the shell's Spanish and English texts: the language stored by the
// backend in its database, else the system's first preferred UI language, else the locale
// variables; English when none of them names a language.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dornix::app {

inline constexpr std::string_view kBackendDatabaseFile = "dornix.db";
inline constexpr std::chrono::milliseconds kPreferenceBusyTimeout{5000};

// True selects the Spanish texts. Reads every source anew; never fails, prints nothing and
// never creates or changes the database. A locked database is waited on for up to
// `busy_timeout`, then the next source decides.
bool prefers_spanish(const std::filesystem::path& data_dir);
bool prefers_spanish(const std::filesystem::path& data_dir, std::chrono::milliseconds busy_timeout);

// True when the primary part of the tag (before the first '-', '.', '_' or '@', after
// trimming and lower-casing) is "es".
bool is_spanish_tag(std::string_view tag);

// The `value` text of the `app_preferences` row of the database's `meta` table, opened
// read-only; nothing on any failure (missing file, no table or row, a value that is not
// valid UTF-8 text, a database still locked after the busy timeout).
std::optional<std::string> read_preference_row(const std::filesystem::path& db_path,
                                               std::chrono::milliseconds busy_timeout = kPreferenceBusyTimeout);

}  // namespace dornix::app
