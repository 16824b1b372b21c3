#include "app/language.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/paths.hpp"
#include "platform/ui_language.hpp"

namespace dornix::app {

using base::trim_white_space;

namespace {

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() {
    if (stmt) {
      sqlite3_reset(stmt);
      sqlite3_finalize(stmt);
    }
  }
};

// The decision of the stored preference, or nothing when it names no language.
std::optional<bool> stored_preference(const std::filesystem::path& data_dir, std::chrono::milliseconds busy_timeout) {
  std::optional<std::string> value = read_preference_row(data_dir / kBackendDatabaseFile, busy_timeout);
  if (!value) return std::nullopt;
  // One JSON document; only JSON white space may follow it. Strict parsing, no exceptions.
  nlohmann::json document = nlohmann::json::parse(*value, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto language = document.find("language");
  if (language == document.end() || !language->is_string()) return std::nullopt;
  std::string_view tag = base::trim_white_space(language->get_ref<const std::string&>());
  if (tag.empty()) return std::nullopt;
  return is_spanish_tag(tag);
}

std::optional<bool> system_preference() {
  const std::vector<std::string> languages = platform::preferred_ui_languages();
  if (languages.empty()) return std::nullopt;
  // Only the first entry counts; a blank one passes to the locale variables.
  const std::string& first = languages.front();
  if (!base::is_valid_utf8(first)) return std::nullopt;
  std::string_view tag = base::trim_white_space(first);
  if (tag.empty()) return std::nullopt;
  return is_spanish_tag(tag);
}

bool locale_preference() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::is_valid_utf8(value)) continue;
    return is_spanish_tag(value);  // set, even empty: this one decides
  }
  return false;
}

}  // namespace

bool is_spanish_tag(std::string_view tag) {
  std::string_view text = base::trim_white_space(tag);
  // Lower-casing only matters for the two letters compared: no other character lower-cases
  // to 'e', 's' or a separator, so an ASCII fold of the primary part is exact.
  std::size_t cut = text.find_first_of("-._@");
  std::string_view primary = text.substr(0, cut);
  return primary.size() == 2 && (primary[0] == 'e' || primary[0] == 'E') && (primary[1] == 's' || primary[1] == 'S');
}

std::optional<std::string> read_preference_row(const std::filesystem::path& db_path,
                                               std::chrono::milliseconds busy_timeout) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec) || ec) return std::nullopt;
  const std::string name = platform::path_bytes(db_path);
  if (name.find('\0') != std::string::npos) return std::nullopt;

  Connection connection;
  // Read-only and without the create flag: the database is the backend's and is never made
  // or changed here. No URI flag, so the name is a plain file name.
  if (sqlite3_open_v2(name.c_str(), &connection.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE, nullptr) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  const auto timeout = busy_timeout.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(busy_timeout.count());
  if (sqlite3_busy_timeout(connection.db, timeout) != SQLITE_OK) return std::nullopt;

  static constexpr char kQuery[] = "SELECT value FROM meta WHERE key = ?1";
  static constexpr char kKey[] = "app_preferences";
  Statement statement;
  if (sqlite3_prepare_v2(connection.db, kQuery, sizeof kQuery - 1, &statement.stmt, nullptr) != SQLITE_OK ||
      statement.stmt == nullptr) {
    return std::nullopt;
  }
  if (sqlite3_bind_text(statement.stmt, 1, kKey, sizeof kKey - 1, SQLITE_STATIC) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(statement.stmt) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(statement.stmt, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.stmt, 0));
  const int length = sqlite3_column_bytes(statement.stmt, 0);
  if (text == nullptr || length < 0) return std::nullopt;
  std::string value(text, static_cast<std::size_t>(length));
  if (!base::is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool prefers_spanish(const std::filesystem::path& data_dir) {
  return prefers_spanish(data_dir, kPreferenceBusyTimeout);
}

bool prefers_spanish(const std::filesystem::path& data_dir, std::chrono::milliseconds busy_timeout) {
  try {
    if (auto stored = stored_preference(data_dir, busy_timeout)) return *stored;
    if (auto system = system_preference()) return *system;
    return locale_preference();
  } catch (...) {
    return false;  // only allocation can throw here; English is the neutral answer
  }
}

}  // namespace dornix::app
