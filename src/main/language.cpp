#include "main/language.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "shell/core/ui_language.hpp"

namespace dornix::main {

namespace {

// Decodes one UTF-8 sequence at `i`; false (and no advance) on an ill-formed one.
bool next_code_point(std::string_view text, std::size_t& i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + length > text.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += length;
  return true;
}

bool valid_utf8(std::string_view text) {
  std::uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    if (!next_code_point(text, i, cp)) return false;
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text. Bytes that do not decode are kept
// as they are (they are no white space).
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last code point that is not white space
  bool seen = false;
  std::uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!next_code_point(text, i, cp)) {
      cp = 0xFFFD;
      i = at + 1;
    }
    if (is_white_space(cp)) continue;
    if (!seen) begin = at, seen = true;
    end = i;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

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
  std::string_view tag = trim_white_space(language->get_ref<const std::string&>());
  if (tag.empty()) return std::nullopt;
  return is_spanish_tag(tag);
}

std::optional<bool> system_preference() {
  const std::vector<std::string> languages = shell::preferred_ui_languages();
  if (languages.empty()) return std::nullopt;
  // Only the first entry counts; a blank one passes to the locale variables.
  const std::string& first = languages.front();
  if (!valid_utf8(first)) return std::nullopt;
  std::string_view tag = trim_white_space(first);
  if (tag.empty()) return std::nullopt;
  return is_spanish_tag(tag);
}

bool locale_preference() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) continue;
    return is_spanish_tag(value);  // set, even empty: this one decides
  }
  return false;
}

}  // namespace

bool is_spanish_tag(std::string_view tag) {
  std::string_view text = trim_white_space(tag);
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
  const std::string& name = db_path.native();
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
  if (!valid_utf8(value)) return std::nullopt;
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

}  // namespace dornix::main
