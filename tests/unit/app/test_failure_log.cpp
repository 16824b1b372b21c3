// The start-up failure log: one sorted, compact JSON object per line, appended only, and
// never a visible failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/failure_log.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dornix::app::epoch_millis;
using dornix::app::format_startup_failure;
using dornix::app::record_startup_failure;
using dornix::app::StartupFailure;

using dornix::test::read_file;
using dornix::test::TempDir;

// Text after the last line feed is dropped: "a\nb" gives one entry, "a". A count of lines
// therefore counts complete records, and an unfinished last record shows up as one line too few.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Goes through the same conversion as the recorded time, so both are cut to whole milliseconds and
// a bound taken just before a record cannot exceed it through rounding.
std::uint64_t now_millis() { return epoch_millis(std::chrono::system_clock::now()); }

TEST(StartupFailureRecord, LineFormat) {
  // Quotes, backslashes and control characters come out as JSON escapes, while valid non-ASCII
  // text stays raw UTF-8. The byte 0xff cannot occur in UTF-8, so U+FFFD, the bytes ef bf bd,
  // takes its place. The largest 64-bit time must keep its digits, which a detour through double
  // would round.
  const struct {
    StartupFailure record;
    std::string line;
  } cases[] = {
      {{"0.1.23", 1718000000123, "shell_sidecar_spawn_failed"},
       "{\"app_version\":\"0.1.23\",\"at\":1718000000123,\"reason\":\"shell_sidecar_spawn_failed\"}\n"},
      {{"0.1.23", 0, "shell_updater_failed"},
       "{\"app_version\":\"0.1.23\",\"at\":0,\"reason\":\"shell_updater_failed\"}\n"},
      {{"1\"2\\3\n", 18446744073709551615ull, "r"},
       "{\"app_version\":\"1\\\"2\\\\3\\n\",\"at\":18446744073709551615,\"reason\":\"r\"}\n"},
      {{"versión-ñ", 5, "r"}, "{\"app_version\":\"versión-ñ\",\"at\":5,\"reason\":\"r\"}\n"},
      {{std::string("v\x01", 2), 5, "r"}, "{\"app_version\":\"v\\u0001\",\"at\":5,\"reason\":\"r\"}\n"},
      {{"v\xff", 5, "r"}, "{\"app_version\":\"v\xef\xbf\xbd\",\"at\":5,\"reason\":\"r\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_startup_failure(c.record), c.line);
  }
}

TEST(StartupFailureRecord, MillisecondsSinceTheEpoch) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // Times before the epoch must give 0, since a negative count cast to unsigned would wrap to a
  // huge number. Parts of a millisecond are cut, not rounded: 1999us gives 1. The microsecond
  // values are cast to the clock's own duration because a coarser clock accepts no implicit
  // conversion.
  const system_clock::time_point epoch{};
  const struct {
    system_clock::time_point when;
    std::uint64_t at;
  } cases[] = {
      {epoch - 1h, 0},  {epoch - std::chrono::duration_cast<system_clock::duration>(1us), 0},
      {epoch, 0},       {epoch + std::chrono::duration_cast<system_clock::duration>(1999us), 1},
      {epoch + 2ms, 2}, {epoch + 1718000000123ms, 1718000000123},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_millis(c.when), c.at);
}

TEST(StartupFailureLog, CreatesMissingFoldersAndAppends) {
  TempDir temp;
  const fs::path data_dir = temp.path() / "a" / "b" / "com.dornix";
  // This reading and the one after the calls bracket both records, so their times can be checked
  // against a range without a fixed clock.
  const std::uint64_t before = now_millis();
  record_startup_failure(data_dir, "shell_sidecar_spawn_failed", "0.1.23");
  record_startup_failure(data_dir, "shell_updater_failed", "0.1.23");
  const std::uint64_t after = now_millis();

  const std::string text = read_file(data_dir / "startup-failures.jsonl");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto lines = lines_of(text);
  // Fatal, because the loop below indexes reasons, which has two entries.
  ASSERT_EQ(lines.size(), 2u);
  const char* reasons[] = {"shell_sidecar_spawn_failed", "shell_updater_failed"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto record = nlohmann::json::parse(lines[i]);
    // Parsing into nlohmann's default object sorts the keys, and dump() without an indent writes
    // no spaces, so equality with the raw line proves both the order and the compact form.
    EXPECT_EQ(lines[i], record.dump()) << "compact, keys in order";
    EXPECT_EQ(record.size(), 3u);
    EXPECT_EQ(record.at("reason"), reasons[i]);
    EXPECT_EQ(record.at("app_version"), "0.1.23");
    ASSERT_TRUE(record.at("at").is_number_unsigned());
    EXPECT_GE(record.at("at").get<std::uint64_t>(), before);
    EXPECT_LE(record.at("at").get<std::uint64_t>(), after);
  }
}

TEST(StartupFailureLog, KeepsExistingContentByteForByte) {
  TempDir temp;
  const fs::path file = temp.path() / "startup-failures.jsonl";
  // The second line has no line feed, so the new record lands right behind its last word; the
  // logger is expected neither to complete nor to repair that line.
  const std::string old = "{\"old\":1}\nno line feed at the end";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the logger opens it.
  std::ofstream(file, std::ios::binary) << old;
  record_startup_failure(temp.path(), "shell_updater_failed", "0.1.23");
  const std::string text = read_file(file);
  // Fatal, since a text shorter than the old content would make the substr below throw.
  ASSERT_EQ(text.compare(0, old.size(), old), 0);
  const std::string added = text.substr(old.size());
  ASSERT_EQ(lines_of(added).size(), 1u);
  // With a start position of 0, rfind can match at the beginning alone, so this is a starts-with
  // test. It fails if a line feed was put in front of the record.
  EXPECT_EQ(added.rfind("{\"app_version\":\"0.1.23\",\"at\":", 0), 0u) << added;
}

TEST(StartupFailureLog, UnwritableLocationIsSilent) {
  TempDir temp;
  const fs::path blocker = temp.path() / "a-file";
  std::ofstream(blocker) << "x";
  // The log's own name taken by a folder: the folder exists, the open fails.
  fs::create_directories(temp.path() / "dir-as-log" / "startup-failures.jsonl");
  const fs::path cases[] = {
      blocker / "data",             // a parent that is a file: no folder can be made
      blocker / "deeper" / "data",  // the same, further down
      temp.path() / "dir-as-log",
      fs::path(),  // unresolved: must not fall back to the working folder
  };

  dornix::test::StderrCapture capture;
  const fs::path saved_cwd = fs::current_path();
  // An empty working folder makes a fallback visible: a log opened by a relative name would be
  // created here and fail the is_empty check at the end.
  fs::create_directory(temp.path() / "cwd");
  fs::current_path(temp.path() / "cwd");
  for (const auto& data_dir : cases) {
    // A non-fatal check, so a throw in one case still lets the loop finish and the working folder
    // be put back.
    EXPECT_NO_THROW(record_startup_failure(data_dir, "shell_sidecar_spawn_failed", "0.1.23"));
  }
  fs::current_path(saved_cwd);
  const std::string printed = capture.finish();

  EXPECT_EQ(printed, "") << "something was printed";
  EXPECT_EQ(read_file(blocker), "x");
  EXPECT_TRUE(fs::is_directory(temp.path() / "dir-as-log" / "startup-failures.jsonl"));
  EXPECT_TRUE(fs::is_empty(temp.path() / "cwd"));
}

TEST(StartupFailureLog, ConcurrentProcessesWriteWholeLines) {
  TempDir temp;
  constexpr int kProcesses = 8;
  constexpr int kRecords = 200;
  // A long version text makes each record several hundred bytes, so a torn write would show.
  const std::string version(400, 'v');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither runs the destructor of temp nor goes on with
    // the remaining tests as a second copy of the test program.
    if (pid == 0) {
      for (int r = 0; r < kRecords; ++r) {
        // The process number becomes the last character of the version, 401 in all, which lets the
        // parent count records per writer. It has to stay one digit, so kProcesses cannot go above
        // 10.
        record_startup_failure(temp.path(), "shell_updater_failed", version + std::to_string(p));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = read_file(temp.path() / "startup-failures.jsonl");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  // 8 times 200 is 1600 records; fewer lines mean that some were lost, overwritten or joined.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kRecords));
  std::vector<int> per_process(kProcesses, 0);
  for (const auto& line : lines) {
    // With exceptions off, bad JSON gives a discarded value, for which is_object() is false, so a
    // torn line is reported instead of ending the test with a throw.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "torn line: " << line.substr(0, 80);
    const std::string v = record.at("app_version").get<std::string>();
    ASSERT_EQ(v.size(), version.size() + 1);
    ++per_process[v.back() - '0'];
  }
  for (int count : per_process) EXPECT_EQ(count, kRecords);
}

TEST(StartupFailureLog, AWriteCutShortByAFullDiskIsUndone) {
  TempDir temp;
  const fs::path file = temp.path() / "startup-failures.jsonl";
  const std::string old = "{\"app_version\":\"0.1.22\",\"at\":5,\"reason\":\"shell_updater_failed\"}\n";
  // The file-size limit stops a write where it reaches it, as a full disk does.
  const struct {
    const char* what;
    // The new record is 82 bytes while the time has 13 digits: 43 up to the comma after the time,
    // then 39 for the reason, the brace and the line feed. A room of 81 thus loses just the line
    // feed, and 20 ends inside the version text.
    rlim_t room;  // bytes the limit leaves after the old content
  } cases[] = {
      {"room for nothing", 0},
      {"room for a part of the record", 20},
      {"room for all but the line feed", 81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << old;
    // The limit is set in a child because it applies to the whole process, and the parent must
    // still write without it afterwards.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // a failed write instead of the end of the process
      // The limit is a file size counted from the first byte, so the old content's size is added
      // to the room.
      const rlimit limit{old.size() + c.room, old.size() + c.room};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      record_startup_failure(temp.path(), "shell_sidecar_spawn_failed", "0.1.23");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Whether 0, 20 or 81 bytes went in, the file must be back at its old content. A leftover
    // would run together with the next record into one broken line.
    EXPECT_EQ(read_file(file), old) << "a torn record was left behind";
  }
  // With room again, the next record follows the old one as a whole line.
  record_startup_failure(temp.path(), "shell_sidecar_spawn_failed", "0.1.23");
  const auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(nlohmann::json::parse(lines[1], nullptr, false).is_object()) << lines[1];
}

}  // namespace
