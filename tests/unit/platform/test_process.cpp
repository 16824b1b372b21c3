/*
 * Starts real shell scripts and checks what the process layer makes of them: their lines and end
 * as a stream of events, their input, environment, signals and descriptors, and the end of whole
 * process trees. Many tests run twice, with the child started directly and below a keeper, a
 * parent process that ends and reaps the child's descendants. Tests that need a cgroup of the
 * user's own skip themselves where none can be made. Most tests read the event stream until it
 * closes, since Terminated is expected as its last event.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/keeper.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_cgroup.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace dornix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = platform::ChildEvent::Kind;
using test::wait_until;

// value() throws if the spawn fails, so a test that gets past this call has a running child. With
// contain set the child runs below a keeper, and env is added to the inherited environment.
platform::SpawnedChild spawn_sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {},
                                bool contain = false) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.env = std::move(env);
  command.contain_tree = contain;
  return platform::spawn_command(std::move(command)).value();
}

// A child started directly, and one started below its keeper, behave the same towards the shell.
constexpr bool kBothModes[] = {false, true};
const char* mode_name(bool contain) { return contain ? "contained" : "direct"; }

// Every event until the stream closes (or a generous limit, so a fault cannot hang the suite).
std::vector<platform::ChildEvent> collect(platform::ChildEvents& events, std::chrono::seconds limit = 20s) {
  std::vector<platform::ChildEvent> all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The stream is asked whether it has closed only after a receive came back empty, so events
    // still waiting are taken first. The short wait lets the loop look at its deadline again.
    auto e = events.recv_for(200ms);
    if (e) {
      all.push_back(std::move(*e));
    } else if (events.closed()) {
      break;
    }
  }
  // This is an EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. The events collected so far still reach the caller.
  EXPECT_TRUE(events.closed()) << "the event stream did not close";
  return all;
}

// The texts are copied into strings, so the result stays valid after the events are gone. The
// order within one kind is kept; the order between the two output streams is lost.
std::vector<std::string> lines_of(const std::vector<platform::ChildEvent>& events, Kind kind) {
  std::vector<std::string> out;
  for (const platform::ChildEvent& e : events) {
    if (e.kind == kind) out.emplace_back(e.text());
  }
  return out;
}

// The next Stdout line, skipping nothing else; empty optional on timeout or end.
std::optional<std::string> next_stdout(platform::ChildEvents& events, std::chrono::seconds limit = 10s) {
  // Events of other kinds that are met on the way are received and dropped, so a later collect()
  // does not see them again.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = events.recv_for(100ms);
    if (e && e->kind == Kind::Stdout) return std::string(e->text());
    if (!e && events.closed()) break;
  }
  return std::nullopt;
}

// Gives the event only if it is the last one. A line that arrived after Terminated makes this
// null, so a test of the result also tests the order.
const platform::ChildEvent* terminated_of(const std::vector<platform::ChildEvent>& events) {
  return !events.empty() && events.back().kind == Kind::Terminated ? &events.back() : nullptr;
}

// ----------------------------------------------------------------------------------------------

struct LinesCase {
  const char* name;
  const char* script;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// gtest calls this to print a parameter. Without it a failure would dump the whole case, of which
// one holds a line of a mebibyte.
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class ChildLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ChildLines, ArriveOnePerLineBeforeTheEnd) {
  const LinesCase& c = GetParam();
  for (bool contain : kBothModes) {
    SCOPED_TRACE(mode_name(contain));
    platform::SpawnedChild s = spawn_sh(c.script, {}, contain);
    std::vector<platform::ChildEvent> events = collect(s.events);
    EXPECT_EQ(lines_of(events, Kind::Stdout), c.out);
    EXPECT_EQ(lines_of(events, Kind::Stderr), c.err);
    EXPECT_TRUE(lines_of(events, Kind::Error).empty());
    // Counted separately, because terminated_of() looks only at the last event and would not
    // notice a second Terminated before it.
    int ends = 0;
    for (const platform::ChildEvent& e : events) ends += e.kind == Kind::Terminated;
    EXPECT_EQ(ends, 1);
    ASSERT_NE(terminated_of(events), nullptr) << "Terminated must come after every line";
  }
}

// The doubled backslashes leave the escapes to the shell's printf: \377\376 becomes the bytes FF
// FE, which are not UTF-8 and must arrive unchanged. The overlong line has 3145728 bytes, three
// times 1 << 20. Only its first 1 << 20 bytes arrive, and the marker behind them is dropped with
// the rest of the line.
INSTANTIATE_TEST_SUITE_P(
    Streams, ChildLines,
    ::testing::Values(
        LinesCase{"plain", "printf 'a\\nb\\n'", {"a", "b"}, {}},
        LinesCase{"last_line_without_lf", "printf 'a\\nlast'", {"a", "last"}, {}},
        LinesCase{"carriage_return_kept", "printf 'x\\r\\n y \\n'", {"x\r", " y "}, {}},
        LinesCase{"empty_lines", "printf '\\n\\n'", {"", ""}, {}},
        LinesCase{"bytes_not_utf8", "printf '\\377\\376\\n'", {"\xff\xfe"}, {}},
        LinesCase{"both_streams_in_order", "echo e1 >&2; echo o1; echo e2 >&2; printf o2", {"o1", "o2"}, {"e1", "e2"}},
        LinesCase{"nothing", "exit 0", {}, {}},
        LinesCase{"many_lines",
                  "i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done >/dev/null; seq 1 3",
                  {"1", "2", "3"},
                  {}},
        // Three times the line bound, with a marker where the old cut would have started a line.
        LinesCase{"overlong_line_is_one_line",
                  "head -c 3145728 /dev/zero | tr '\\0' a; printf 'KELDA_AGENT_KEEP_AWAKE on\\nafter\\n'",
                  {std::string(1 << 20, 'a'), "after"},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildLines, LongOutputKeepsEveryLineInOrder) {
  platform::SpawnedChild s = spawn_sh("seq 1 20000");
  std::vector<std::string> out = lines_of(collect(s.events), Kind::Stdout);
  // The count is checked first. The loop then stops at the first wrong line, so a single lost line
  // does not give thousands of failures.
  ASSERT_EQ(out.size(), 20000u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], std::to_string(i + 1));
}

// Exactly one of code and signal is set in each row, since a process either exits or is ended by a
// signal. The other must stay empty and not read as 0.
struct EndCase {
  const char* script;
  std::optional<int> code;
  std::optional<int> signal;
};

class ChildEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildEnd, TerminatedCarriesCodeOrSignal) {
  for (bool contain : kBothModes) {
    SCOPED_TRACE(mode_name(contain));
    platform::SpawnedChild s = spawn_sh(GetParam().script, {}, contain);
    std::vector<platform::ChildEvent> events = collect(s.events);
    const platform::ChildEvent* end = terminated_of(events);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->code, GetParam().code);
    EXPECT_EQ(end->signal, GetParam().signal);
  }
}

// "$$" is the pid of the shell itself, so it ends by its own signal. 255 is the largest code an
// exit status can carry. In the contained run the code or signal has to pass through the keeper
// unchanged.
INSTANTIATE_TEST_SUITE_P(Status, ChildEnd,
                         ::testing::Values(EndCase{"exit 0", 0, std::nullopt},
                                           EndCase{"echo x; exit 3", 3, std::nullopt},
                                           EndCase{"exit 255", 255, std::nullopt},
                                           EndCase{"kill -TERM $$", std::nullopt, 15},
                                           EndCase{"kill -KILL $$", std::nullopt, 9}));

// ----------------------------------------------------------------------------------------------

TEST(SpawnErrors, FailAtSpawnWithTheSystemsText) {
  // The process id in the name keeps two runs at the same time from using the same folder.
  const fs::path dir = fs::temp_directory_path() / ("dornix-spawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path not_executable = dir / "plain-file";
  std::ofstream(not_executable) << "data\n";
  // With no execute bit for anyone the kernel refuses to run the file, even for root, so the test
  // does not depend on the user who runs it.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    platform::Command command;
    std::string text;
  };
  // The program exists and only the folder is missing. The error still names the program, with the
  // same system text as for a program that is not there.
  platform::Command missing_cwd;
  missing_cwd.program = "/bin/sh";
  missing_cwd.cwd = dir / "no-such-folder";
  std::vector<Case> cases = {
      {platform::Command{"/nonexistent/dornix-backend", {}, {}, {}, true, 0},
       "failed to spawn /nonexistent/dornix-backend: No such file or directory (os error 2)"},
      {platform::Command{not_executable, {}, {}, {}, true, 0},
       "failed to spawn " + not_executable.string() + ": Permission denied (os error 13)"},
      {platform::Command{"dornix-no-such-program-in-path", {}, {}, {}, true, 0},
       "failed to spawn dornix-no-such-program-in-path: No such file or directory (os error 2)"},
      {missing_cwd, "failed to spawn /bin/sh: No such file or directory (os error 2)"},
  };
  for (bool contain : kBothModes) {
    for (Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(contain)) + ": " + c.text);
      c.command.contain_tree = contain;
      // The command is passed as a copy, because the same case is used again for the second mode.
      auto spawned = platform::spawn_command(c.command);
      ASSERT_FALSE(spawned) << "spawned";
      EXPECT_EQ(spawned.error(), c.text);
    }
  }
  fs::remove_all(dir);
}

TEST(SpawnErrors, RefuseEnvironmentNamesThatWouldSetAnotherVariable) {
  // An environment entry is one text of the form NAME=VALUE, and its first '=' ends the name.
  // "PATH=/evil" with the value "x" would become "PATH=/evil=x" and so set PATH, which is why such
  // a name has to be refused.
  for (const char* name : {"", "A=B", "PATH=/evil"}) {
    SCOPED_TRACE(name);
    platform::Command command{"/bin/true", {}, {{name, "x"}}, {}, true, 0};
    EXPECT_FALSE(platform::spawn_command(command));
  }
  // The length is given because a plain literal would end at the zero byte. Program arguments end
  // there as well: the child would get "a" instead of the whole text, so the spawn has to fail.
  platform::Command with_nul{"/bin/echo", {std::string("a\0b", 3)}, {}, {}, true, 0};
  EXPECT_FALSE(platform::spawn_command(with_nul));
}

// ----------------------------------------------------------------------------------------------

TEST(ChildEnvironment, AddsAndReplacesInOrderAndKeepsTheRest) {
  ::setenv("DORNIX_T_KEEP", "kept value", 1);
  ::setenv("DORNIX_T_REPLACED", "old", 1);
  ::setenv("DORNIX_T_TWICE", "old", 1);
  ::unsetenv("DORNIX_T_NEW");
  ::unsetenv("DORNIX_T_EMPTY");
  struct Case {
    const char* name;
    const char* expected;  // "<unset>" when the variable must be absent
  };
  const std::vector<Case> cases = {
      {"DORNIX_T_KEEP", "kept value"}, {"DORNIX_T_REPLACED", "new"}, {"DORNIX_T_TWICE", "second"},
      {"DORNIX_T_NEW", "brand new"},   {"DORNIX_T_EMPTY", ""},       {"DORNIX_T_NEVER_SET", "<unset>"},
  };
  std::string script;
  // "${NAME-<unset>}" without a colon puts in the default only for a variable that does not exist.
  // One that is set but empty prints an empty line, which keeps the two cases apart.
  for (const Case& c : cases) script += std::string("printf '%s\\n' \"${") + c.name + "-<unset>}\";";
  // DORNIX_T_TWICE is given twice, and its later value must win. A child that got both entries
  // could see either one, depending on how it looks the name up.
  platform::SpawnedChild s = spawn_sh(script, {{"DORNIX_T_REPLACED", "new"},
                                               {"DORNIX_T_TWICE", "first"},
                                               {"DORNIX_T_NEW", "brand new"},
                                               {"DORNIX_T_EMPTY", ""},
                                               {"DORNIX_T_TWICE", "second"}});
  std::vector<std::string> out = lines_of(collect(s.events), Kind::Stdout);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].expected) << cases[i].name;
  // The shell's own environment is not touched.
  EXPECT_STREQ(std::getenv("DORNIX_T_REPLACED"), "old");
  EXPECT_EQ(std::getenv("DORNIX_T_NEW"), nullptr);
}

// The signal masks of /proc/self/status by name ("SigBlk", "SigIgn"), as the program that the
// command starts reads them itself: a tool that neither forks nor touches its signals, so
// what it sees is what the spawn gave it, not what a shell did around its own forks.
std::map<std::string, unsigned long> signal_masks_of(platform::Command command) {
  // Only the program and its arguments are replaced; the folder and the containment of the given
  // command stay, so the masks belong to the same kind of start that the caller is testing.
  command.program = "grep";
  command.args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  platform::SpawnedChild s = platform::spawn_command(std::move(command)).value();
  std::map<std::string, unsigned long> masks;
  for (const std::string& line : lines_of(collect(s.events), Kind::Stdout)) {
    const std::size_t colon = line.find(':');
    // The value after the colon is hexadecimal and starts behind a tab, which stoul skips.
    if (colon != std::string::npos) masks[line.substr(0, colon)] = std::stoul(line.substr(colon + 1), nullptr, 16);
  }
  return masks;
}

TEST(ChildEnvironment, ChildGetsItsOwnGroupFolderDefaultSignalsAndNoStrayDescriptors) {
  // An ignored signal stays ignored across exec. Ignoring SIGPIPE here first is what makes the
  // test show that the spawn sets it back for the child.
  platform::ignore_sigpipe();
  // A descriptor opened without close-on-exec by other code of the shell.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // The folder is resolved first, because a temporary folder reached through a symbolic link could
  // otherwise differ from the path that pwd prints.
  const fs::path dir = fs::canonical(fs::temp_directory_path());
  for (bool contain : kBothModes) {
    SCOPED_TRACE(mode_name(contain));
    platform::Command command;
    command.program = "/bin/sh";
    // Fields 4 and 5 of the stat line are the parent and the process group. Cutting at blanks
    // works here because the name "(sh)" has none. Descriptor 3 is where the keeper has its
    // socket, so the loop looks for that one and the stray one.
    command.args = {"-c", "pwd; cut -d' ' -f4,5 /proc/$$/stat; for fd in 3 " + std::to_string(stray) +
                              "; do [ -e /proc/$$/fd/$fd ] && printf 'open %s ' $fd; done; echo checked"};
    command.cwd = dir;
    command.contain_tree = contain;
    platform::SpawnedChild s = platform::spawn_command(command).value();
    const std::uint32_t pid = s.child.pid();
    std::vector<std::string> out = lines_of(collect(s.events), Kind::Stdout);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], dir.string());
    // A contained child is in the group that its keeper, its parent, leads.
    std::istringstream parent_and_group(out[1]);
    std::uint32_t ppid = 0, pgid = 0;
    parent_and_group >> ppid >> pgid;
    // A direct child leads its own group, so the group equals its pid. A contained one shares the
    // group of its keeper, whose pid is the child's parent id.
    EXPECT_EQ(pgid, contain ? ppid : pid) << "process group " << out[1];
    if (contain) EXPECT_NE(ppid, static_cast<std::uint32_t>(::getpid()));
    // Neither the stray descriptor nor the keeper's socket.
    EXPECT_EQ(out[2], "checked");

    const std::map<std::string, unsigned long> masks = signal_masks_of(command);
    ASSERT_EQ(masks.size(), 2u) << "SigBlk and SigIgn of the child's status";
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, which gives bit 12 or 0x1000.
    const unsigned long sigpipe = 1ul << (SIGPIPE - 1);
    EXPECT_EQ(masks.at("SigIgn") & sigpipe, 0ul) << "SIGPIPE must not stay ignored in the child";
    EXPECT_EQ(masks.at("SigBlk") & sigpipe, 0ul) << "SIGPIPE blocked in the child";
    unsigned long handled_by_keeper = 0;
    // A signal mask is inherited across exec like an ignored signal. Signals that the keeper
    // blocks for its own use would stay blocked in the child if they were not set free before it
    // starts.
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) handled_by_keeper |= 1ul << (sig - 1);
    EXPECT_EQ(masks.at("SigBlk") & handled_by_keeper, 0ul) << "the keeper's signals blocked in the child";
  }
  ::close(stray);
}

// ----------------------------------------------------------------------------------------------

TEST(ChildStdin, WritesReachTheChildAndClosingEndsIt) {
  platform::SpawnedChild s = spawn_sh("cat");
  // The two writes use the two forms of the call, one with text and one with bytes. cat sends both
  // back, so the lines also show that the order is kept.
  EXPECT_TRUE(s.child.write_stdin(std::string_view("hello\n")));
  const std::string status = "DORNIX_SHELL_KEEP_AWAKE idle\n";
  EXPECT_TRUE(s.child.write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(status.data()), status.size())));
  EXPECT_EQ(next_stdout(s.events), "hello");
  EXPECT_EQ(next_stdout(s.events), "DORNIX_SHELL_KEEP_AWAKE idle");
  s.child.close_stdin();
  // After the close a write must report failure and reach nothing. cat sees the end of its input
  // and exits with code 0, as the last check shows.
  EXPECT_FALSE(s.child.write_stdin(std::string_view("late\n")));
  std::vector<platform::ChildEvent> rest = collect(s.events);
  ASSERT_NE(terminated_of(rest), nullptr);
  EXPECT_EQ(terminated_of(rest)->code, 0);
}

TEST(ChildStdin, DroppingTheHandleClosesInputWithoutKilling) {
  for (bool contain : kBothModes) {
    SCOPED_TRACE(mode_name(contain));
    // cat ends only when its input closes. The pause and the echo behind it then show that the
    // child went on running: had dropping the handle killed it, the line would be missing and the
    // end would carry a signal.
    platform::SpawnedChild s = spawn_sh("cat >/dev/null; sleep 0.2; echo input ended", {}, contain);
    { platform::ChildHandle gone = std::move(s.child); }
    std::vector<platform::ChildEvent> events = collect(s.events);
    EXPECT_EQ(lines_of(events, Kind::Stdout), std::vector<std::string>{"input ended"});
    ASSERT_NE(terminated_of(events), nullptr);
    EXPECT_EQ(terminated_of(events)->code, 0);
  }
}

TEST(ChildStdin, WritesFailOnceTheChildIsGone) {
  platform::SpawnedChild s = spawn_sh("exit 0");
  std::vector<platform::ChildEvent> events = collect(s.events);
  ASSERT_NE(terminated_of(events), nullptr);
  // Large enough that it cannot sit in a pipe buffer unnoticed; a SIGPIPE would end the test.
  std::vector<std::uint8_t> data(256 * 1024, 'x');
  EXPECT_FALSE(s.child.write_stdin(data));
  EXPECT_FALSE(s.child.write_stdin(std::string_view("DORNIX_SHELL_KEEP_AWAKE idle\n")));
  // The timed form has to fail in the same way, and the earlier failures must not have left the
  // handle in a state where it would wait.
  EXPECT_FALSE(s.child.write_stdin_for(data, 100ms));
}

TEST(ChildStdin, TimedWriteGivesUpWhenTheChildNeverReads) {
  // exec replaces the shell with sleep, so there is one process only, and the kill below ends the
  // one that holds the pipes. sleep never reads its input.
  platform::SpawnedChild s = spawn_sh("exec sleep 30");
  std::vector<std::uint8_t> data(4 * 1024 * 1024, 'x');  // far more than a pipe holds
  EXPECT_FALSE(s.child.write_stdin_for(data, 200ms));
  EXPECT_TRUE(s.child.kill());
  // This passes only if Terminated is the last event, so the write that was given up must not have
  // left anything that keeps the stream open.
  ASSERT_NE(terminated_of(collect(s.events)), nullptr);
}

TEST(ChildStdin, ClosingFromAnotherThreadWakesABlockedWriter) {
  platform::SpawnedChild s = spawn_sh("exec sleep 30");
  std::vector<std::uint8_t> data(4 * 1024 * 1024, 'x');
  auto writer = std::async(std::launch::async, [&] { return s.child.write_stdin(data); });
  // A timeout is the expected result: it shows that the writer is really blocked on the full pipe
  // before the close comes.
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "the write should be waiting";
  // The close must not wait for the writer. If it needed a lock that the blocked write holds, both
  // threads would stay stuck until the child ended after 30 seconds.
  s.child.close_stdin();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  EXPECT_TRUE(s.child.kill());
  collect(s.events);
}

TEST(ChildKill, EndsTheChildAndCountsAnEndedOneAsSuccess) {
  for (bool contain : kBothModes) {
    SCOPED_TRACE(mode_name(contain));
    // exec keeps the process id, so the number printed by the shell is also that of the sleep that
    // takes its place.
    platform::SpawnedChild s = spawn_sh("echo $$; exec sleep 30", {}, contain);
    EXPECT_NE(s.child.pid(), 0u);
    const std::uint32_t pid = s.child.pid();
    EXPECT_EQ(next_stdout(s.events), std::to_string(pid)) << "pid() names the program, not its keeper";
    EXPECT_TRUE(s.child.kill());
    std::vector<platform::ChildEvent> events = collect(s.events);
    ASSERT_NE(terminated_of(events), nullptr);
    EXPECT_EQ(terminated_of(events)->signal, 9);
    EXPECT_EQ(s.child.pid(), pid) << "the pid stays readable";
    EXPECT_FALSE(s.child.write_stdin(std::string_view("x\n")));
    EXPECT_TRUE(s.child.kill()) << "a child that has already ended counts as success";
  }
}

TEST(ChildEvents, AFloodWaitsForItsReceiverAndLosesNothing) {
  // 8 MiB of short lines on standard error, with the chunks written so far in a file.
  const fs::path progress = fs::temp_directory_path() / ("dornix-flood-" + std::to_string(::getpid()));
  std::string chunk;
  // One line has 63 characters and its line feed, 64 bytes. 128 of them make a chunk of 8 KiB, and
  // 1024 chunks make the 8 MiB.
  for (int i = 0; i < 128; ++i) chunk += "line of a flood 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJK\\n";
  const int chunks = 1024;
  platform::SpawnedChild s = spawn_sh("i=0; while [ $i -lt " + std::to_string(chunks) + " ]; do printf '" + chunk +
                                      "' >&2; i=$((i+1)); echo $i > '" + progress.string() + "'; done");
  // n stays 0 while the file does not exist yet or has just been emptied for the next number, so
  // the count can fall back for a moment; the loop below takes each change as a sign of progress.
  auto written = [&] {
    std::ifstream in(progress);
    int n = 0;
    in >> n;
    return n;
  };
  // Nothing is received: the child must come to a stop well before the end.
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  const auto limit = since + 60s;
  // The loop ends when the count has stood still for more than a second, when all chunks are
  // written, or after 60 seconds.
  while (std::chrono::steady_clock::now() < limit && last < chunks) {
    const int now = written();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > 1s) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A quarter is 256 chunks or 2 MiB. What the pipe and the queue of events may hold together has
  // to stay below that, or the child was not held back.
  EXPECT_LT(last, chunks / 4) << "the child wrote " << last << " of " << chunks << " chunks with nobody reading";
  // Then every line arrives, in order.
  std::vector<platform::ChildEvent> events = collect(s.events, 120s);
  std::vector<std::string> err = lines_of(events, Kind::Stderr);
  // 1024 chunks of 128 lines are 131072 lines. The full count shows that holding the child back
  // lost none of them.
  EXPECT_EQ(err.size(), static_cast<std::size_t>(chunks) * 128);
  EXPECT_EQ(written(), chunks);
  fs::remove(progress);
}

// ----------------------------------------------------------------------------------------------

struct SidecarCase {
  const char* exe;
  const char* expected;  // nullptr: an error
};

class SidecarPath : public ::testing::TestWithParam<SidecarCase> {};

TEST_P(SidecarPath, FollowsTheDepsRule) {
  const SidecarCase& c = GetParam();
  if (!c.expected) {
    EXPECT_FALSE(platform::sidecar_path_for(c.exe, "dornix-backend"));
    return;
  }
  EXPECT_EQ(platform::sidecar_path_for(c.exe, "dornix-backend").value(), fs::path(c.expected));
}

// A folder named exactly "deps" is left out, and only when it is the one that holds the
// executable: "/opt/dornix/deps/dornix" looks in "/opt/dornix", while "mydeps", "Deps" and a
// "deps" further up change nothing. A bare name has no folder and "/" has no file name, so both
// are errors.
INSTANTIATE_TEST_SUITE_P(Paths, SidecarPath,
                         ::testing::Values(SidecarCase{"/opt/dornix/dornix", "/opt/dornix/dornix-backend"},
                                           SidecarCase{"/opt/dornix/deps/dornix", "/opt/dornix/dornix-backend"},
                                           SidecarCase{"/opt/deps/bin/dornix", "/opt/deps/bin/dornix-backend"},
                                           SidecarCase{"/opt/mydeps/dornix", "/opt/mydeps/dornix-backend"},
                                           SidecarCase{"/opt/Deps/dornix", "/opt/Deps/dornix-backend"},
                                           SidecarCase{"/deps/dornix", "/dornix-backend"},
                                           SidecarCase{"/dornix", "/dornix-backend"},
                                           SidecarCase{"bin/dornix", "bin/dornix-backend"},
                                           SidecarCase{"dornix", nullptr}, SidecarCase{"/", nullptr}));

TEST(SidecarPath, IsBesideTheRunningExecutable) {
  const auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe.has_value());
  // The link in /proc is an independent source for the path, so the two sidecar checks below rest
  // on a value that has been compared first.
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(platform::sidecar_program_path("dornix-tts").value(), exe->parent_path() / "dornix-tts");
  EXPECT_EQ(platform::sidecar_command("dornix-backend").value().program, exe->parent_path() / "dornix-backend");
}

// ----------------------------------------------------------------------------------------------

TEST(ProcStat, ParsesTheFieldsAfterTheLastParenthesis) {
  // Fields 7 to 21, then the start time (field 22) and two more.
  std::string tail;
  for (int i = 7; i <= 21; ++i) tail += " 0";
  tail += " 987654 0 0";
  // The head gives fields 1 to 6: pid, name, state, parent, group and session. The 15 zeros of the
  // tail fill fields 7 to 21, so 987654 falls on field 22.
  auto plain = platform::parse_proc_stat("42 (sh) S 7 42 5" + tail);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->pid, 42u);
  EXPECT_EQ(plain->ppid, 7u);
  EXPECT_EQ(plain->pgid, 42);
  EXPECT_EQ(plain->sid, 5);
  EXPECT_EQ(plain->state, 'S');
  EXPECT_EQ(plain->start_time, 987654u);
  // The name here is "a) Z 1 2 3 (x", chosen to look like a stat line itself. A parser that
  // stopped at the first closing parenthesis would read state Z and parent 1 instead of R and 9.
  auto odd = platform::parse_proc_stat("43 (a) Z 1 2 3 (x) R 9 10 11" + tail + "\n");
  ASSERT_TRUE(odd.has_value()) << "a name with blanks and parentheses";
  EXPECT_EQ(odd->pid, 43u);
  EXPECT_EQ(odd->ppid, 9u);
  EXPECT_EQ(odd->state, 'R');
  EXPECT_EQ(odd->start_time, 987654u);
  EXPECT_FALSE(platform::parse_proc_stat("").has_value());
  // The refused lines are one that ends before the session, one with a pid that is no number and
  // one with a group that is no number. Each must give no result rather than a partly filled one.
  EXPECT_FALSE(platform::parse_proc_stat("42 (sh) S 7 42").has_value());
  EXPECT_FALSE(platform::parse_proc_stat("x (sh) S 7 42 5" + tail).has_value());
  EXPECT_FALSE(platform::parse_proc_stat("42 (sh) S 7 -- 5" + tail).has_value());

  auto self = platform::read_proc_stat(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_GT(self->start_time, 0u);
}

// ----------------------------------------------------------------------------------------------

struct TreeMember {
  std::string role;
  std::uint32_t pid;
  std::uint64_t start_time;
};

// A pid may be given to a new process after its owner has gone, so only pid and start time
// together name a process. A zombie has ended and counts as not alive, although its entry is still
// there.
bool alive(const TreeMember& m) {
  auto stat = platform::read_proc_stat(m.pid);
  return stat && stat->start_time == m.start_time && stat->state != 'Z';
}

// Reads `count` "ROLE PID" lines and "ready", in whatever order background jobs print them.
std::vector<TreeMember> read_members(platform::ChildEvents& events, std::size_t count) {
  std::vector<TreeMember> members;
  bool ready = false;
  // Both conditions are needed: "ready" comes from the main shell and can overtake the lines of
  // its background jobs. If the stream ends or falls silent, fewer members come back, which the
  // callers check by the count.
  while (!ready || members.size() < count) {
    auto line = next_stdout(events);
    if (!line) break;
    if (*line == "ready") {
      ready = true;
      continue;
    }
    std::istringstream in(*line);
    TreeMember m;
    in >> m.role >> m.pid;
    // The start time is read while the member is expected to be running still, since alive() and
    // reaped() compare against it later.
    auto stat = platform::read_proc_stat(m.pid);
    if (stat) m.start_time = stat->start_time;
    members.push_back(m);
  }
  return members;
}

// A process that has ended and been reaped, or never was: its entry is gone (or belongs to a
// newer process).
bool reaped(const TreeMember& m) {
  // A zombie keeps its entry with the same start time and so does not count as reaped. This is the
  // stricter test of the two: it also asks that some parent has collected the process.
  auto stat = platform::read_proc_stat(m.pid);
  return !stat || stat->start_time != m.start_time;
}

// Kinds of descendants: a plain child, one in its own session, one with an emptied environment,
// one whose parent has already ended, and one that did both (a daemon); each tells its pid.
constexpr const char* kDescendantKinds =
    "sleep 300 & echo \"plain $!\"; "
    "setsid sleep 300 & echo \"setsid $!\"; "
    "env -i /bin/sleep 300 & echo \"cleared $!\"; "
    "sh -c 'sleep 300 & echo \"orphan $!\"'; "
    "sh -c 'setsid sleep 300 & echo \"daemon $!\"'; ";

// An identity borrows its handle's descriptors: a copy could outlive the handle and end a tree
// through numbers that something else took since. None can be made, and a tree is ended only
// through its handle.
template <class Root>
constexpr bool ends_a_tree = requires(const Root& root) {
  // The concept is true only if this call compiles, so the asserts below check at compile time
  // which types may be given to end_process_tree().
  platform::end_process_tree(root, 1ms);
};
static_assert(!std::is_copy_constructible_v<platform::ChildIdentity>);
static_assert(!std::is_move_constructible_v<platform::ChildIdentity>);
static_assert(!std::is_copy_assignable_v<platform::ChildIdentity>);
static_assert(!ends_a_tree<platform::ChildIdentity>);
static_assert(ends_a_tree<platform::ChildHandle>);

TEST(ProcessTree, EndsEveryDescendantAndLeavesOthersAlone) {
  // The five kinds and the "deep" one, whose parent shell keeps waiting for it, are the six
  // members read below. The last sleep keeps the tree running until it is ended from outside.
  platform::SpawnedChild tree = spawn_sh(std::string(kDescendantKinds) +
                                             "sh -c 'sleep 300 & echo \"deep $!\"; wait' & "
                                             "echo ready; sleep 300",
                                         {}, true);
  // A second contained child with an orphan of its own, and a direct child, must survive.
  platform::SpawnedChild other = spawn_sh("sh -c 'sleep 300 & echo \"orphan $!\"'; echo ready; sleep 300", {}, true);
  platform::SpawnedChild direct = spawn_sh("sleep 300 & echo \"child $!\"; echo ready; sleep 300");

  std::vector<TreeMember> members = read_members(tree.events, 6);
  ASSERT_EQ(members.size(), 6u);
  std::vector<TreeMember> bystanders = read_members(other.events, 1);
  ASSERT_EQ(bystanders.size(), 1u);
  // The root of the other tree never prints a line of its own, so it is added by hand with its
  // present start time.
  bystanders.push_back({"root", other.child.pid(), platform::read_proc_stat(other.child.pid())->start_time});
  std::vector<TreeMember> outside = read_members(direct.events, 1);
  ASSERT_EQ(outside.size(), 1u);
  bystanders.push_back(outside[0]);
  // Without this check a member that had ended early by itself would look like one that the tree's
  // end had caught.
  for (const TreeMember& m : members) ASSERT_TRUE(alive(m)) << m.role;

  EXPECT_TRUE(platform::end_process_tree(tree.child, 5000ms));
  EXPECT_TRUE(tree.child.kill());
  std::vector<platform::ChildEvent> events = collect(tree.events);
  ASSERT_NE(terminated_of(events), nullptr);
  EXPECT_EQ(terminated_of(events)->signal, 9);
  for (const TreeMember& m : members) {
    // Reaped, not merely dead: a descendant whose own parent has gone must also be collected, or a
    // zombie would remain.
    EXPECT_TRUE(wait_until([&] { return reaped(m); })) << m.role << " " << m.pid << " survived or was left unreaped";
  }
  for (const TreeMember& m : bystanders) EXPECT_TRUE(alive(m)) << "bystander " << m.role << " was ended";

  EXPECT_TRUE(platform::end_process_tree(other.child, 5000ms));
  other.child.kill();
  collect(other.events);
  EXPECT_TRUE(platform::end_process_tree(direct.child, 5000ms));
  collect(direct.events);
  for (const TreeMember& m : bystanders) {
    // The direct child's own child is left out, because ending a child that was not contained does
    // not reach its descendants. The test kills that one by hand at the end.
    if (m.role != "child") EXPECT_TRUE(wait_until([&] { return reaped(m); })) << m.role;
  }
  // The direct child's own child was no part of a contained tree and has only lost its parent.
  ::kill(static_cast<pid_t>(outside[0].pid), SIGKILL);
}

TEST(ProcessTree, OrphansAreReapedAsTheyEndWhileTheChildRuns) {
  // Each inner shell ends as soon as it has started its sleep, so ten orphans pass to the keeper,
  // and each ends after 0.2 seconds. The main shell becomes a sleep that never waits for any of
  // them, so only the keeper can reap them.
  platform::SpawnedChild tree = spawn_sh(
      "i=0; while [ $i -lt 10 ]; do sh -c 'sleep 0.2 & echo \"orphan $!\"'; i=$((i+1)); done; "
      "echo ready; exec sleep 300",
      {}, true);
  std::vector<TreeMember> orphans = read_members(tree.events, 10);
  ASSERT_EQ(orphans.size(), 10u);
  for (const TreeMember& m : orphans) {
    EXPECT_TRUE(wait_until([&] { return reaped(m); })) << "orphan " << m.pid << " left a zombie";
  }
  // A wait of zero takes only what is already there. Nothing may be there, since the end of an
  // orphan must not be reported as the end of the child.
  EXPECT_TRUE(tree.events.recv_for(0ms) == std::nullopt) << "the child itself is still running";
  EXPECT_TRUE(platform::end_process_tree(tree.child, 5000ms));
  ASSERT_NE(terminated_of(collect(tree.events)), nullptr);
}

TEST(ProcessTree, AChildThatEndedAloneIsNoProblem) {
  for (bool contain : kBothModes) {
    SCOPED_TRACE(mode_name(contain));
    platform::SpawnedChild s = spawn_sh("exit 0", {}, contain);
    collect(s.events);
    // The child and everything below it is gone already. Ending the tree and killing the child
    // must both count that as success, so callers need not ask first whether it still runs.
    EXPECT_TRUE(platform::end_process_tree(s.child, 1000ms));
    EXPECT_TRUE(s.child.kill());
  }
}

// The folder of this process's cgroup v2 when the user may make cgroups below it and move
// processes into them (only there can a tree outlive its keeper); otherwise why not.
struct OwnCgroup {
  fs::path folder;
  std::string why_not;
};

OwnCgroup own_cgroup() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  std::optional<std::string> relative;
  while (std::getline(cgroups, line)) {
    // The entry of the v2 hierarchy starts with "0::", and the path of this process follows:
    // "0::/user.slice" gives "/user.slice". Other lines belong to v1 hierarchies.
    if (line.rfind("0::", 0) == 0) relative = line.substr(3);
  }
  if (!relative) return {{}, "no cgroup v2 hierarchy"};
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    // In mountinfo the separator " - " ends a varying number of optional fields, and the type of
    // the file system comes right after it. The blank at the end of "cgroup2 " makes the
    // comparison cover the whole word.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    std::string below = *relative;
    // A mount can show only a part of the hierarchy. If its root is "/a" and this process is in
    // "/a/b", the folder is "/b" below the mount point; a process outside the root cannot be found
    // through this mount, so the next one is tried.
    if (root != "/") {
      if (below.rfind(root, 0) != 0) continue;
      below = below.substr(root.size());
    }
    const fs::path folder = mount_point + (below == "/" ? "" : below);
    // Making a folder and removing it again is the surest test, as permission bits alone do not
    // show a read-only mount.
    const fs::path probe = folder / ("dornix-probe-" + std::to_string(::getpid()));
    if (::mkdir(probe.c_str(), 0755) != 0) return {{}, "cannot make a cgroup below " + folder.string()};
    ::rmdir(probe.c_str());
    // To move a process between two cgroups, the user must be able to write to cgroup.procs of
    // their common ancestor. For a child cgroup of this folder that is the folder itself.
    if (::access((folder / "cgroup.procs").c_str(), W_OK) != 0)
      return {{}, "cannot move processes out of " + folder.string()};
    return {folder, {}};
  }
  return {{}, "no cgroup v2 mount"};
}

// Opening relative to the descriptor needs no path. A cgroup that has been removed, or whose file
// cannot be read, counts as not populated.
bool tree_cgroup_populated(int dir_fd) {
  const int fd = ::openat(dir_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[256];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  return n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).find("populated 1") != std::string_view::npos;
}

TEST(ProcessTree, EndsOnceItsKeeperIsSeenToHaveBeenKilled) {
  // A contained tree has a cgroup of its own only where the user may make one. Without it nothing
  // ends the descendants once the keeper is gone, so there is nothing to check.
  if (auto own = own_cgroup(); !own.why_not.empty()) {
    GTEST_SKIP() << "the tree cannot outlive its keeper here: " << own.why_not;
  }
  platform::SpawnedChild tree = spawn_sh(std::string(kDescendantKinds) + "echo ready; exec sleep 300", {}, true);
  platform::SpawnedChild other = spawn_sh("sh -c 'sleep 300 & echo \"orphan $!\"'; echo ready; sleep 300", {}, true);
  std::vector<TreeMember> members = read_members(tree.events, 5);
  ASSERT_EQ(members.size(), 5u);
  members.push_back({"root", tree.child.pid(), platform::read_proc_stat(tree.child.pid())->start_time});
  std::vector<TreeMember> bystanders = read_members(other.events, 1);
  ASSERT_EQ(bystanders.size(), 1u);
  ASSERT_GE(tree.child.identity().tree_cgroup, 0) << "the user has a cgroup of their own here, the tree none";

  // The keeper is the direct parent of the contained child, so its pid can be read from the
  // child's stat line.
  const std::uint32_t keeper_pid = platform::read_proc_stat(tree.child.pid())->ppid;
  ASSERT_EQ(::kill(static_cast<pid_t>(keeper_pid), SIGKILL), 0);
  // The child is reported ended at once; from then on nothing of its tree may run on.
  std::vector<platform::ChildEvent> events = collect(tree.events);
  const platform::ChildEvent* end = terminated_of(events);
  ASSERT_NE(end, nullptr);
  // Only a parent can learn how a process ended, and that parent was the keeper. The event
  // therefore carries neither a code nor a signal, and the reader must accept that.
  EXPECT_FALSE(end->code || end->signal) << "the end of a child whose keeper was killed is not known";
  for (const TreeMember& m : members) {
    // Here it is enough that a member no longer runs: its keeper is dead, so a zombie may wait a
    // while for whichever process inherits it.
    EXPECT_TRUE(wait_until([&] { return !alive(m); })) << m.role << " " << m.pid << " survived its keeper's death";
  }
  EXPECT_FALSE(tree_cgroup_populated(tree.child.identity().tree_cgroup));
  for (const TreeMember& m : bystanders) EXPECT_TRUE(alive(m)) << "bystander " << m.role << " was ended";
  EXPECT_TRUE(platform::end_process_tree(tree.child, 5000ms));
  EXPECT_TRUE(platform::end_process_tree(other.child, 5000ms));
  other.child.kill();
  collect(other.events);
}

TEST(ProcessTree, WithoutCgroupKillEachMemberIsKilledInTurn) {
  const OwnCgroup own = own_cgroup();
  if (!own.why_not.empty()) GTEST_SKIP() << "no cgroup of the user's own here: " << own.why_not;
  const fs::path folder = own.folder / ("dornix-test-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  // A tree that moved itself into the cgroup, of every kind of descendant; and a bystander.
  platform::SpawnedChild tree = spawn_sh("echo $$ > " + (folder / "cgroup.procs").string() + " || exit 1; " +
                                         kDescendantKinds + "echo ready; sleep 300");
  platform::SpawnedChild other = spawn_sh("sleep 300 & echo \"bystander $!\"; echo ready; sleep 300");
  std::vector<TreeMember> members = read_members(tree.events, 5);
  ASSERT_EQ(members.size(), 5u);
  members.push_back({"root", tree.child.pid(), platform::read_proc_stat(tree.child.pid())->start_time});
  std::vector<TreeMember> bystanders = read_members(other.events, 1);
  ASSERT_EQ(bystanders.size(), 1u);
  ASSERT_TRUE(tree_cgroup_populated(dir_fd));

  // The kill is repeated until the cgroup reports itself empty, because one round covers only the
  // members it finds, while others may be started in the meantime.
  EXPECT_TRUE(wait_until([&] {
    EXPECT_TRUE(platform::kill_tree_cgroup_members(dir_fd));
    return !tree_cgroup_populated(dir_fd);
  }));
  for (const TreeMember& m : members) {
    EXPECT_TRUE(wait_until([&] { return !alive(m); })) << m.role << " " << m.pid << " survived";
  }
  for (const TreeMember& m : bystanders) EXPECT_TRUE(alive(m)) << "bystander " << m.role << " was ended";
  collect(tree.events);
  EXPECT_TRUE(platform::end_process_tree(other.child, 5000ms));
  collect(other.events);
  ::close(dir_fd);
  // The kernel removes a cgroup only when no process is left in it, so a successful rmdir is a
  // last check as well as the cleanup.
  EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

// What a start finds beside its own tree cgroups. A held lock means a running shell, which may
// be in another PID namespace, whatever process id its name carries: only trees whose lock no
// one holds are ended and removed. A name of the older scheme, whose process id and start
// time here name no running process, is no proof of an orphan and is left alone.
TEST(ProcessTree, TheStartEndsTheTreesWhoseLockNoOneHolds) {
  const OwnCgroup own = own_cgroup();
  if (!own.why_not.empty()) GTEST_SKIP() << "no cgroup of the user's own here: " << own.why_not;
  const fs::path folder = own.folder / ("dornix-sweep-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const platform::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);

  // held says whether a lock is taken on the folder, populated whether a process is put into it,
  // and ended whether the sweep is expected to kill the process and remove the folder.
  struct Case {
    const char* name;
    bool held;
    bool populated;
    bool ended;
  };
  // The first two rows differ only in the lock, which alone decides between spared and ended. The
  // third shows that an empty cgroup without a holder is removed too. The last has no lock and a
  // living process but the older form of name, and stays.
  const Case cases[] = {
      {"dornix-tree-1-lock-00000000000000a1", true, true, false},
      {"dornix-tree-1-lock-00000000000000a2", false, true, true},
      {"dornix-tree-1-lock-00000000000000a3", false, false, true},
      {"dornix-tree-1-1-0", false, true, false},
  };
  // Keeps the lock and the child for as long as the test needs them. The lock ends when its
  // descriptor is closed, so it must still be open when the sweep runs.
  struct Tree {
    platform::UniqueFd lock;
    std::optional<platform::SpawnedChild> member;
    TreeMember who;
  };
  std::vector<Tree> trees(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const fs::path tree = folder / c.name;
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0) << c.name;
    if (c.held) {
      // Another open of the folder, as the running shell's own is.
      trees[i].lock.reset(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // A flock belongs to one open of the folder and not to the process. A lock taken through
      // this descriptor therefore also stops the sweep, which opens the folder again in the same
      // process.
      ASSERT_EQ(::flock(trees[i].lock.get(), LOCK_EX | LOCK_NB), 0) << c.name;
    }
    if (c.populated) {
      trees[i].member =
          spawn_sh("echo $$ > " + (tree / "cgroup.procs").string() + " || exit 1; echo ready; exec sleep 300");
      // The script prints "ready" only after it has moved itself, so from here on the cgroup
      // really is populated and the sweep cannot pass before the member arrives.
      ASSERT_EQ(next_stdout(trees[i].member->events), "ready") << c.name;
      const std::uint32_t pid = trees[i].member->child.pid();
      trees[i].who = {c.name, pid, platform::read_proc_stat(pid)->start_time};
    }
  }

  platform::end_orphaned_tree_cgroups(parent.get());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The folder has to be there exactly when the tree was spared: a sweep that killed the members
    // and left the cgroup behind would fail here.
    EXPECT_EQ(fs::exists(folder / c.name), !c.ended);
    if (c.populated) {
      if (c.ended) {
        EXPECT_TRUE(wait_until([&] { return !alive(trees[i].who); }));
      } else {
        EXPECT_TRUE(alive(trees[i].who));
      }
    }
  }

  for (Tree& tree : trees) {
    // The row without a process has no child to kill. For the tree that the sweep has ended, the
    // kill simply counts as success.
    if (!tree.member) continue;
    tree.member->child.kill();
    collect(tree.member->events);
  }
  for (const Case& c : cases) {
    // A killed member leaves the cgroup a moment after its end was seen.
    EXPECT_TRUE(wait_until([&] { return ::rmdir((folder / c.name).c_str()) == 0 || errno == ENOENT; }));
  }
  EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

// A start that made a cgroup a moment before a sweep took its lock removes it again; the
// sweep, which had already opened its events, must take the removed cgroup for empty rather
// than read it in vain until its budget ends.
TEST(ProcessTree, ACgroupRemovedWhileItsEndIsAwaitedIsEmpty) {
  const OwnCgroup own = own_cgroup();
  if (!own.why_not.empty()) GTEST_SKIP() << "no cgroup of the user's own here: " << own.why_not;
  const fs::path folder = own.folder / ("dornix-removed-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The file is opened while the cgroup exists and the folder is removed afterwards, which is the
  // order that the sweep meets.
  const platform::UniqueFd events(::open((folder / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(events);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  int rounds = 0;
  EXPECT_TRUE(
      platform::wait_tree_cgroup_empty(events.get(), std::chrono::steady_clock::now() + 60s, [&rounds] { ++rounds; }));
  // The callback counts the rounds of waiting. It must not run even once, so the removed cgroup is
  // recognized at the first look and the 60 seconds are not used up.
  EXPECT_EQ(rounds, 0);
}

// The lock goes with the object that made the cgroup, and the cgroup with it.
TEST(ProcessTree, AMadeTreeCgroupIsLockedForItsLife) {
  if (auto own = own_cgroup(); !own.why_not.empty())
    GTEST_SKIP() << "no cgroup of the user's own here: " << own.why_not;
  auto made = platform::TreeCgroup::create();
  ASSERT_TRUE(made);
  // Opening "." makes a separate open of the same folder, which competes for the lock. A
  // duplicated descriptor would share the lock of the first and succeed.
  const platform::UniqueFd other(::openat(made->dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // The path is read while the object still lives, because reset() gives up the descriptor through
  // which it is found.
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(made->dir_fd()));
  ASSERT_TRUE(fs::exists(path)) << path;
  made.reset();
  EXPECT_FALSE(fs::exists(path)) << path;
}

// The keeper started by hand, with this test as the shell: "PARENT CGROUP FOLDER PROGRAM ARGV0
// ARGS".
struct Keeper {
  pid_t pid = -1;
  int control = -1;
};

Keeper start_keeper(const std::string& parent, const std::string& script) {
  int sv[2];
  // With SOCK_SEQPACKET each message stays whole, so one recv() gives exactly one. SOCK_CLOEXEC
  // keeps the test's end out of the keeper: a copy there would stop the keeper from ever seeing
  // the socket close.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const std::string program = std::string(DORNIX_BIN_DIR) + "/dornix-keeper";
  std::vector<std::string> args = {program, parent, "-", "", "/bin/sh", "sh", "-c", script};
  // posix_spawn takes pointers to writable text, ending with a null pointer. They point into args,
  // which must not change until the call is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The keeper expects its socket at descriptor 3. The duplicate does not inherit the
  // close-on-exec mark of the original, so it survives the start.
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  Keeper k;
  EXPECT_EQ(::posix_spawn(&k.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  // The keeper's end has been closed on this side, so the keeper's exit shows here as a closed
  // socket. The caller owns the descriptor that is left.
  k.control = sv[0];
  return k;
}

std::string keeper_message(int control) {
  char buffer[64];
  pollfd p{control, POLLIN, 0};
  // "<nothing>" means ten seconds without a message, and "<closed>" that the other side has gone.
  // Neither can be mistaken for a word of the keeper.
  if (::poll(&p, 1, 10000) != 1) return "<nothing>";
  ssize_t n = ::recv(control, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "<closed>";
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A keeper that was ended by a signal gives -1, which differs from every exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Keeper, EndsTheTreeWhenTheShellsEndOfItsSocketCloses) {
  // What the shell's death looks like to the keeper: every descriptor of the shell closes.
  const fs::path marker = fs::temp_directory_path() / ("dornix-keeper-" + std::to_string(::getpid()));
  Keeper k = start_keeper(std::to_string(::getpid()),
                          "setsid sh -c 'sleep 300 & echo $! > " + marker.string() + "'; exec sleep 301");
  EXPECT_EQ(keeper_message(k.control).rfind("started ", 0), 0u);
  // The shell creates the file before echo writes into it, so the test waits for contents as well;
  // an empty file would give no pid.
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  TreeMember daemon{"daemon", 0, 0};
  std::ifstream(marker) >> daemon.pid;
  daemon.start_time = platform::read_proc_stat(daemon.pid)->start_time;
  ASSERT_TRUE(alive(daemon));
  ::close(k.control);
  // The keeper has to exit by itself with code 0, and only after its tree is gone. That is why the
  // next check looks at the daemon once and does not wait.
  EXPECT_EQ(wait_exit(k.pid), 0);
  EXPECT_TRUE(reaped(daemon)) << "the daemon outlived its keeper";
  fs::remove(marker);
}

TEST(Keeper, AKilledKeeperIsReapedAtOnceAndTheChildReportedEnded) {
  // Without a cgroup of its own the child outlives its keeper and holds the pipes open, so the
  // stream stays open too; with one the child is ended with its tree.
  platform::SpawnedChild s = spawn_sh("echo ready; exec sleep 300", {}, true);
  ASSERT_EQ(next_stdout(s.events), "ready");
  const std::uint32_t keeper_pid = platform::read_proc_stat(s.child.pid())->ppid;
  // The keeper's start time is taken while it runs, so that its end can later be told from a new
  // process with the same pid.
  const TreeMember keeper{"keeper", keeper_pid, platform::read_proc_stat(keeper_pid)->start_time};
  ASSERT_EQ(::kill(static_cast<pid_t>(keeper_pid), SIGKILL), 0);
  // The event has to come although the child may still be running: the shell notices the death of
  // the keeper itself and does not wait for the pipes to close.
  auto end = s.events.recv_for(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Kind::Terminated);
  EXPECT_FALSE(end->code.has_value());
  EXPECT_FALSE(end->signal.has_value());
  EXPECT_TRUE(wait_until([&] { return reaped(keeper); })) << "the killed keeper was left a zombie";
  if (s.child.identity().tree_cgroup < 0) EXPECT_FALSE(s.events.closed());
  // With the keeper gone, this must still end a child that has no cgroup, or the collect() below
  // would wait for a stream that stays open.
  EXPECT_TRUE(platform::end_process_tree(s.child, 5000ms));
  EXPECT_TRUE(s.child.kill());
  collect(s.events);
}

TEST(Keeper, StartsNothingForAShellThatHasAlreadyGone) {
  // The parent it is told of is not its parent: that shell died before the keeper was armed.
  const fs::path marker = fs::temp_directory_path() / ("dornix-keeper-late-" + std::to_string(::getpid()));
  Keeper k = start_keeper("1", "touch " + marker.string());
  // The socket closes without a "started" message, so a shell would learn that nothing runs. The
  // missing marker file confirms that the script was never begun.
  EXPECT_EQ(keeper_message(k.control), "<closed>");
  EXPECT_NE(wait_exit(k.pid), 0);
  EXPECT_FALSE(fs::exists(marker));
  ::close(k.control);
}

TEST(Keeper, MessagesAreOneWordAndAnOptionalNumber) {
  using platform::keeper::parse_message;
  EXPECT_EQ(platform::keeper::format_message("started", 42), "started 42");
  EXPECT_EQ(platform::keeper::format_message("end"), "end");
  // A message is a word in small letters, alone or followed by one blank and one whole number.
  // Refused are the empty text, a capital letter, a blank with no number behind it, letters after
  // the number and a second number.
  const struct {
    const char* text;
    const char* word;  // nullptr: refused
    std::optional<long long> number;
  } cases[] = {
      {"started 42", "started", 42}, {"exited 0", "exited", 0},  {"signaled -9", "signaled", -9},
      {"end", "end", std::nullopt},  {"", nullptr, {}},          {"Exited 1", nullptr, {}},
      {"exited ", nullptr, {}},      {"exited 1x", nullptr, {}}, {"exited 1 2", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_message(c.text);
    if (!c.word) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->word, c.word);
    EXPECT_EQ(m->number, c.number);
  }
}

}  // namespace
}  // namespace dornix::shell
