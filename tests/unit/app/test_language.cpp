// The choice between Spanish and English: the backend's stored preference first, then the
// first preferred UI language, then the locale variables; the database is only ever read.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/language.hpp"
#include "platform/ui_language.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dornix::app::is_spanish_tag;
using dornix::app::prefers_spanish;
using dornix::app::read_preference_row;

using dornix::test::read_file;
using dornix::test::TempDir;

// The four variables the decision reads, set or unset for one scope and restored after it.
using Env = std::map<std::string, std::optional<std::string>>;
// While an object lives, a variable missing from the given map is unset, so the settings of
// whoever runs the tests cannot sway a result. The environment is shared by the whole process, so
// this does not suit tests running in parallel threads.
class ScopedLocaleEnv {
 public:
  explicit ScopedLocaleEnv(const Env& values) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(name);
      // The value is copied at once, since the pointer from getenv may be invalid after the setenv
      // or unsetenv that follows. An empty optional records that the variable was unset, so the
      // destructor unsets it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      auto it = values.find(name);
      // A name left out and a name mapped to nothing both end as unset. A name mapped to "" is set
      // to the empty string, a difference the LC_ALL cases rely on.
      apply(name, it == values.end() ? std::nullopt : it->second);
    }
  }
  ~ScopedLocaleEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// This and the next environment give opposite answers when the database does not decide. Running a
// case under both tells a stored answer, which stays the same, from a fall-through, which changes
// with the environment.
const Env kSpanishElsewhere = {{"LANGUAGE", "es_ES"}, {"LANG", "es_ES.UTF-8"}};
const Env kEnglishElsewhere = {{"LANGUAGE", "en_US"}, {"LANG", "en_US.UTF-8"}};

// Runs the statements in sql one after the other and stops at the first that fails. The fatal
// check needs a void function and leaves this one alone; the caller carries on.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
}

// A dornix.db made with `sql`; a value of raw bytes is bound, so it can be anything.
void make_database(const fs::path& path, const std::string& sql, const std::optional<std::string>& raw_text = {}) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, sql);
  // The row is added after sql has run, so sql must already have created meta with key and value
  // columns.
  if (raw_text) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO meta (key, value) VALUES ('app_preferences', ?1)", -1, &stmt, nullptr),
        SQLITE_OK);
    // SQLite does not check bound text for valid UTF-8, so a broken byte reaches the row
    // unchanged. SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(stmt, 1, raw_text->data(), static_cast<int>(raw_text->size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // A statement left open would make sqlite3_close refuse with SQLITE_BUSY and keep the
    // connection alive.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

// The literal goes into the SQL as it stands, so the caller supplies the single quotes around a
// text. The extra schema row means a reader has to pick its row by key.
std::string preference_sql(const std::string& value_literal) {
  return "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
         "INSERT INTO meta VALUES ('schema', '1');"
         "INSERT INTO meta VALUES ('app_preferences', " +
         value_literal + ");";
}

// A set, because directory_iterator gives no fixed order and two listings must compare equal.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct DatabaseCase {
  const char* name;
  std::string sql;                      // empty: no database file at all
  // Use it with a sql that leaves the app_preferences row out: where key is a primary key, a
  // second row would be rejected.
  std::optional<std::string> raw_text;  // an extra app_preferences row of raw bytes
  std::optional<bool> decides;          // the stored answer; nothing: the next source decides
};

// The value column has no type, so SQLite keeps a number as a number. In a TEXT column 42 would be
// stored as the text '42', and that case would test something else.
const std::string kMetaOnly = "CREATE TABLE meta (key TEXT PRIMARY KEY, value);";

TEST(PrefersSpanish, StoredPreferenceDecidesOrFallsThrough) {
  const std::vector<DatabaseCase> cases = {
      {"es", preference_sql("'{\"language\":\"es\",\"theme\":\"dark\"}'"), {}, true},
      {"en", preference_sql("'{\"language\":\"en\"}'"), {}, false},
      {"ES", preference_sql("'{\"language\":\"ES\"}'"), {}, true},
      {"es-MX", preference_sql("'{\"language\":\"es-MX\"}'"), {}, true},
      {"es_419", preference_sql("'{\"language\":\"es_419\"}'"), {}, true},
      {"blanks around es", preference_sql("'{\"language\":\" \\t es \\u00a0\"}'"), {}, true},
      {"pt-BR", preference_sql("'{\"language\":\"pt-BR\"}'"), {}, false},
      {"JSON white space after the object", preference_sql("' {\"language\":\"es\"} \n\t'"), {}, true},
      {"no file", "", {}, std::nullopt},
      {"no meta table", "CREATE TABLE other (key TEXT, value TEXT);", {}, std::nullopt},
      {"no key column", "CREATE TABLE meta (name TEXT, value TEXT);", {}, std::nullopt},
      {"no app_preferences row",
       "CREATE TABLE meta (key TEXT, value TEXT); INSERT INTO meta VALUES ('x', '{}');",
       {},
       std::nullopt},
      {"value NULL", kMetaOnly + "INSERT INTO meta VALUES ('app_preferences', NULL);", {}, std::nullopt},
      {"value a number", kMetaOnly + "INSERT INTO meta VALUES ('app_preferences', 42);", {}, std::nullopt},
      {"value a blob", kMetaOnly + "INSERT INTO meta VALUES ('app_preferences', X'7B7D');", {}, std::nullopt},
      {"value not UTF-8", kMetaOnly, std::string("{\"language\":\"es\xff\"}"), std::nullopt},
      {"malformed JSON", preference_sql("'{language: es'"), {}, std::nullopt},
      {"JSON followed by text", preference_sql("'{\"language\":\"es\"} x'"), {}, std::nullopt},
      {"JSON array", preference_sql("'[\"es\"]'"), {}, std::nullopt},
      {"JSON string", preference_sql("'\"es\"'"), {}, std::nullopt},
      {"no language member", preference_sql("'{\"lang\":\"es\"}'"), {}, std::nullopt},
      {"Language spelled otherwise", preference_sql("'{\"Language\":\"es\"}'"), {}, std::nullopt},
      {"language null", preference_sql("'{\"language\":null}'"), {}, std::nullopt},
      {"language a number", preference_sql("'{\"language\":1}'"), {}, std::nullopt},
      {"language blank", preference_sql("'{\"language\":\"  \"}'"), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "dornix.db";
    if (!c.sql.empty()) make_database(db, c.sql, c.raw_text);
    const std::string bytes_before = c.sql.empty() ? "" : read_file(db);
    // Together with the bytes and the modification time, the names show whether the read wrote
    // anything, including a journal beside the database or a new dornix.db where there was none.
    const auto names_before = names_in(dir.path());
    struct stat before {};
    if (!c.sql.empty()) {
      ASSERT_EQ(::stat(db.c_str(), &before), 0);
    }

    for (const Env* env : {&kSpanishElsewhere, &kEnglishElsewhere}) {
      ScopedLocaleEnv scoped(*env);
      const bool elsewhere = env == &kSpanishElsewhere;
      // A stored answer wins under both environments; without one the result must equal elsewhere.
      // For "no file" that is true with Spanish elsewhere and false with English, for "en" it is
      // false both times.
      EXPECT_EQ(prefers_spanish(dir.path()), c.decides.value_or(elsewhere))
          << (elsewhere ? "es" : "en") << " elsewhere";
    }

    EXPECT_EQ(names_in(dir.path()), names_before) << "the read left or removed files";
    if (!c.sql.empty()) {
      EXPECT_EQ(read_file(db), bytes_before);
      struct stat after {};
      ASSERT_EQ(::stat(db.c_str(), &after), 0);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      // The nanoseconds catch a rewrite with the same bytes within the same second, which the
      // content and the seconds would miss.
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
  }
}

TEST(PrefersSpanish, FilesThatAreNoDatabaseFallThrough) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty file", ""}, {"text file", "language=es\n"}, {"damaged header", std::string(4096, '\x01')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path() / "dornix.db", std::ios::binary) << c.content;
    // With Spanish in the environment, true can come from the fall-through; a read error taken as
    // English would give false.
    ScopedLocaleEnv scoped(kSpanishElsewhere);
    EXPECT_TRUE(prefers_spanish(dir.path()));
    EXPECT_EQ(read_file(dir.path() / "dornix.db"), c.content);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"dornix.db"});
  }
}

// The backend may keep its database in WAL mode; SQLite's own side files may appear then,
// but the database file itself stays as it was.
TEST(PrefersSpanish, ReadsAWalDatabaseWithoutChangingIt) {
  TempDir dir;
  const fs::path db = dir.path() / "dornix.db";
  // WAL mode is stored in the database file, so it still holds for the connection that reads the
  // preference later.
  make_database(db, "PRAGMA journal_mode=WAL;" + preference_sql("'{\"language\":\"es\"}'"));
  // Taken after make_database has closed its connection. Closing the last connection moves the WAL
  // content into the main file, so these bytes already include the preference row.
  const std::string bytes_before = read_file(db);
  ScopedLocaleEnv scoped(kEnglishElsewhere);
  // English elsewhere means that true can come from the stored row alone.
  EXPECT_TRUE(prefers_spanish(dir.path()));
  EXPECT_EQ(read_file(db), bytes_before);
}

TEST(PrefersSpanish, FolderInsteadOfDatabaseFallsThrough) {
  TempDir dir;
  fs::create_directory(dir.path() / "dornix.db");
  ScopedLocaleEnv scoped(kSpanishElsewhere);
  EXPECT_TRUE(prefers_spanish(dir.path()));
}

TEST(PrefersSpanish, LockedDatabaseFallsThroughAfterTheBusyTimeout) {
  TempDir dir;
  const fs::path db = dir.path() / "dornix.db";
  make_database(db, preference_sql("'{\"language\":\"en\"}'"));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // In the default rollback-journal mode an exclusive transaction keeps other connections from
  // reading until it ends, even though nothing is written here.
  exec(writer, "BEGIN EXCLUSIVE;");

  ScopedLocaleEnv scoped(kSpanishElsewhere);
  const auto start = std::chrono::steady_clock::now();
  // The stored English and the Spanish environment disagree on purpose: true shows that the
  // environment decided.
  EXPECT_TRUE(prefers_spanish(dir.path(), 300ms)) << "the locked database should not decide";
  // The bound lies 50 ms under the timeout, which leaves room for how the wait is split up and
  // timed. An immediate failure on the lock would end far below it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "the read should wait for the lock first";
  EXPECT_EQ(read_preference_row(db, 300ms), std::nullopt);

  // Releasing the lock and asking again proves that the lock, and not a badly made row, caused the
  // fall-through above.
  exec(writer, "COMMIT;");
  sqlite3_close(writer);
  EXPECT_FALSE(prefers_spanish(dir.path(), 300ms)) << "unlocked, the stored English decides";
}

TEST(PrefersSpanish, SystemLanguagesThenLocaleVariables) {
  const std::string not_utf8 = "es\xed\xa0\x80";  // an encoded surrogate: not valid UTF-8
  // The first entry of LANGUAGE decides if it is valid and not blank, even when it says English.
  // Otherwise the locale variables follow, not the second entry: ":es" with LANG=en_US gives
  // false. Among those, LC_ALL comes before LC_MESSAGES and LANG, and being set is enough, so an
  // empty LC_ALL yields false despite a Spanish LANG. Text that is not UTF-8 counts as absent.
  const struct {
    const char* name;
    Env env;
    bool spanish;
  } cases[] = {
      {"first UI language es-MX", {{"LANGUAGE", "es_MX:en_US"}, {"LANG", "en_US"}}, true},
      {"only the first UI language counts", {{"LANGUAGE", "en_US:es_ES"}, {"LANG", "es_ES"}}, false},
      {"blank first UI language: locale decides", {{"LANGUAGE", " :en"}, {"LANG", "es_ES.UTF-8"}}, true},
      {"empty first UI language: second not tried", {{"LANGUAGE", ":es"}, {"LANG", "en_US"}}, false},
      {"LANGUAGE empty: locale decides", {{"LANGUAGE", ""}, {"LANG", "es"}}, true},
      {"LANGUAGE not UTF-8: locale decides", {{"LANGUAGE", not_utf8}, {"LANG", "en"}}, false},
      {"LC_ALL first", {{"LC_ALL", "es_AR.UTF-8"}, {"LC_MESSAGES", "en_US"}, {"LANG", "en_US"}}, true},
      {"LC_ALL set but empty decides", {{"LC_ALL", ""}, {"LANG", "es_ES.UTF-8"}}, false},
      {"LC_ALL blank decides", {{"LC_ALL", "  "}, {"LANG", "es_ES.UTF-8"}}, false},
      {"LC_ALL not UTF-8 passes on", {{"LC_ALL", not_utf8}, {"LANG", "es"}}, true},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "es_ES@euro"}, {"LANG", "en_US"}}, true},
      {"LANG alone", {{"LANG", "es_ES.UTF-8"}}, true},
      {"LANG English", {{"LANG", "C.UTF-8"}}, false},
      {"nothing set", {}, false},
  };
  TempDir dir;  // no dornix.db
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLocaleEnv scoped(c.env);
    EXPECT_EQ(prefers_spanish(dir.path()), c.spanish);
  }
  EXPECT_TRUE(names_in(dir.path()).empty()) << "the read created a file";
}

TEST(PreferredUiLanguages, EntriesOfLanguageInOrder) {
  // An unset and an empty LANGUAGE both give no entries, but ":es" keeps its empty first entry.
  // Dropping it would move "es" to the front and turn the second choice into the first.
  const struct {
    std::optional<std::string> language;
    std::vector<std::string> entries;
  } cases[] = {
      {std::nullopt, {}},  {"", {}}, {"es_MX", {"es_MX"}}, {"es_MX:en_US:de", {"es_MX", "en_US", "de"}},
      {":es", {"", "es"}},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnv scoped({{"LANGUAGE", c.language}});
    EXPECT_EQ(dornix::platform::preferred_ui_languages(), c.entries) << c.language.value_or("(unset)");
  }
}

TEST(IsSpanishTag, PrimaryPartBeforeTheFirstSeparator) {
  // Blanks around the tag are ignored, including U+00A0 and U+3000, then the part before the first
  // '-', '_', '.' or '@' must equal "es" in either case. So "es_ES.UTF-8" is cut to "es", "-es"
  // has an empty first part, and the space in "es mx" is no separator. The last tag starts with a
  // Cyrillic letter that merely looks like an e.
  const struct {
    std::string tag;
    bool spanish;
  } cases[] = {
      {"es", true},     {"ES", true},          {"eS", true},      {" es ", true},   {"\u00a0es\u3000", true},
      {"es-419", true}, {"es_ES.UTF-8", true}, {"es@euro", true}, {"es.", true},    {"es-", true},
      {"esp", false},   {"spa", false},        {"es mx", false},  {"e s", false},   {"-es", false},
      {"", false},      {"   ", false},        {"en", false},     {"en-es", false}, {"\u0435s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_spanish_tag(c.tag), c.spanish) << '"' << c.tag << '"';
}

}  // namespace
