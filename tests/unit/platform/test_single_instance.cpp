/*
 * Exercises the single-instance guard against real folders, Unix sockets, mounts and forked
 * children. A first acquire() becomes Primary and holds a guard; a later one sends its arguments
 * and working directory to it and ends as HandedOver, or as Refused when the holder cannot be
 * reached. The fixture points the environment into temporary folders, so one process can play both
 * launches, and a Received records what the running instance was told. Helpers that speak the
 * socket protocol by hand stand in for faulty peers and faulty instances. A test sets the
 * environment before it calls acquire(), and keeps the first guard alive for as long as later
 * launches should find it.
 */
#include "platform/single_instance.hpp"
#include "platform/single_instance_internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_for.hpp"

namespace dornix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SecondInstanceHandler;
using platform::SingleInstance;
using Role = SingleInstance::Role;

// What the running instance's handler has received.
struct Received {
  // Guards launches, which the handler appends to while a test thread may be reading it.
  std::mutex mutex;
  std::condition_variable changed;
  // One entry per delivered launch in order of arrival, the arguments first and the working
  // directory second.
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;

  // The returned handler keeps a bare pointer to this object, so a Received has to outlive the
  // guard it is given to. The tests declare it before the guard, which makes it the later of the
  // two to be destroyed.
  SecondInstanceHandler handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      launches.emplace_back(std::move(args), std::move(cwd));
      changed.notify_all();
    };
  }
  // Takes the mutex itself. It is not recursive, so a caller that already holds it must not call
  // this.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

// For launches that should not receive anything. If such a launch became the running instance by
// mistake and a message reached it, the failure is recorded on the current test, which then runs
// on to its other checks.
SecondInstanceHandler never_called() {
  return [](std::vector<std::string>, std::string) { ADD_FAILURE() << "the handler of a later launch ran"; };
}

// A runtime folder and a home of the test's own, the data folder in that home.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // Builds an id from the test's own name, so that two tests do not meet in one guard folder even
  // where they share a base folder.
  SingleInstanceTest() {
    // Parameterised tests' names hold a '/', which no identifier may.
    id_ = "com.dornix.test-";
    // For example "StillGivesOneInstance/mode_0755" gives
    // "com.dornix.test-StillGivesOneInstance_mode_0755". The cast matters because isalnum is
    // undefined for a negative char.
    for (const char* c = ::testing::UnitTest::GetInstance()->current_test_info()->name(); *c; ++c) {
      id_ += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
  }
  // Runs before the members are destroyed, so the folders are writable again by the time the
  // TempDir objects go.
  void TearDown() override {
    // A test may have left a folder read-only.
    for (const fs::path& dir : {runtime_, home_}) {
      // The overload with an error code does not throw for a missing folder, and one test deletes
      // runtime_ altogether.
      std::error_code ec;
      fs::permissions(dir, fs::perms::owner_all, ec);
    }
  }
  // Where the guard is expected when the runtime folder can be used.
  fs::path folder() const { return runtime_ / id_; }
  // Where the guard is expected when the runtime folder cannot be used.
  fs::path home_folder() const { return home_ / ".local" / "state" / id_; }
  // The data folder as it follows from HOME alone, which is why the fixture clears XDG_DATA_HOME.
  fs::path data_folder() const { return home_ / ".local" / "share" / id_; }

  // Declaration order counts from here on: the paths are read from the TempDir objects and the
  // environment scopes are built from the paths. In the reverse order of destruction the scopes
  // end before the folders do.
  test::TempDir runtime_dir_;
  test::TempDir home_dir_;
  const fs::path runtime_ = runtime_dir_.path();
  const fs::path home_ = home_dir_.path();
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  test::ScopedEnv home_env_{"HOME", home_.string()};
  // Cleared so that a value from the developer's own session cannot lead a test to real data.
  test::ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  std::string id_;
};

// Permission bits of the path itself, or 0 if it cannot be examined. lstat does not follow a link,
// so a link that leads to a private folder does not pass for one. The mask drops the file type and
// keeps the set-id and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What a peer sees after sending: a byte, the end of the connection, or nothing in the time
// allowed. Ack stands for whatever byte came, as its value is not compared.
enum class Answer { Ack, Closed, Timeout };

// Returns a connected descriptor that the caller must close, or -1 when nobody accepts connections
// at the path.
int connect_raw(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so sun_path stays terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A failing poll counts as Timeout too. A recv that returns 0 or an error both count as Closed,
// since a peer that drops a connection with unread bytes in it can show up as a reset instead of a
// plain end.
Answer answer_of(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return Answer::Timeout;
  std::uint8_t byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 1 ? Answer::Ack : Answer::Closed;
}

// Sends in a loop because one send may take just a part of a large message. MSG_NOSIGNAL turns a
// closed peer into an error return; without it SIGPIPE would end the whole test process.
void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the other side may drop us half-way
    sent += static_cast<std::size_t>(n);
  }
}

// Puts a four-byte length, highest byte first, before the body: 5 becomes 00 00 00 05 and 1024 *
// 1024 becomes 00 10 00 00. The length is a separate argument so that a test can announce
// something other than what it sends.
std::string framed(const std::string& body, std::uint32_t length) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((length >> shift) & 0xff);
  return out + body;
}

// ----------------------------------------------------------------------------------------------

TEST_F(SingleInstanceTest, LaterLaunchesHandTheirArgumentsAndFolderOver) {
  Received received;
  auto first = SingleInstance::acquire(id_, {"/opt/dornix/dornix"}, "/home/user", received.handler());
  ASSERT_EQ(first.role, Role::Primary);
  ASSERT_TRUE(first.guard && first.guard->guarding());
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // One later launch, and what the running instance should be told of it.
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> expected_args;  // empty: the same as args
  };
  // Covers what a careless encoding would lose: outer spaces, an empty argument, multi-byte
  // characters, a very long argument and an empty folder. In the last case the lone byte 0xff is
  // not valid UTF-8 and arrives as U+FFFD, the bytes ef bf bd, so that case alone states its
  // expected arguments.
  const std::vector<Case> cases = {
      {{"/opt/dornix/dornix"}, "/home/user", {}},
      {{"/opt/dornix/dornix", "  --assistant  ", "x y", "", "\xc3\xbc\xe2\x82\xac"}, "/work dir/ñ", {}},
      {{"dornix", "--asistente=1", std::string(100000, 'a')}, "", {}},
      {{"/opt/dornix/dornix", "bad \xff byte"}, "/tmp", {"/opt/dornix/dornix", "bad \xef\xbf\xbd byte"}},
  };
  // The first instance stays up through the loop, so launch i must be entry i and the count must
  // have grown to i + 1.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto later = SingleInstance::acquire(id_, c.args, c.cwd, never_called());
    ASSERT_EQ(later.role, Role::HandedOver);
    EXPECT_EQ(later.guard, nullptr);
    // The acknowledgement comes after the handler ran, so it has run by now.
    ASSERT_EQ(received.count(), i + 1);
    // Taken after count() has returned, because count() locks the same mutex.
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.launches[i].first, c.expected_args.empty() ? c.args : c.expected_args);
    EXPECT_EQ(received.launches[i].second, c.cwd);
  }
}

// Ends the first instance by destroying its guard, which must take the socket file away and free
// the name. The third launch then has to reach the second one's handler; the first one's would
// fail the test.
TEST_F(SingleInstanceTest, TheNextLaunchRunsOnceTheFirstHasEnded) {
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", never_called());
  ASSERT_EQ(first.role, Role::Primary);
  first.guard.reset();
  EXPECT_FALSE(fs::exists(folder() / "instance.sock"));
  Received received;
  auto second = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(second.role, Role::Primary);
  EXPECT_TRUE(second.guard->guarding());
  auto third = SingleInstance::acquire(id_, {"dornix", "3"}, "/", never_called());
  EXPECT_EQ(third.role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);
}

// Binding creates the socket file and closing the descriptor does not remove it, which leaves the
// same traces as a crash.
TEST_F(SingleInstanceTest, AStaleSocketOfACrashedInstanceIsTakenOver) {
  // Mode 0700 is what the guard itself uses, so the folder's mode plays no part in the outcome.
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // A socket file that nobody listens on any more, and the lock file it left.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (folder() / "instance.sock").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  { std::ofstream lock(folder() / "instance.lock"); }
  // Confirms the starting point: the file exists but a connection to it is refused.
  ASSERT_EQ(connect_raw(folder() / "instance.sock"), -1);

  Received received;
  auto primary = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  EXPECT_TRUE(primary.guard->guarding());
  auto later = SingleInstance::acquire(id_, {"dornix", "--assistant"}, "/x", never_called());
  EXPECT_EQ(later.role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);
}

// Each bad frame must end in a closed connection without an acknowledgement and without a call of
// the handler, and a proper launch must still succeed afterwards.
TEST_F(SingleInstanceTest, BadMessagesAreDroppedAndOthersStillGetThrough) {
  Received received;
  auto primary = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  const fs::path socket_path = folder() / "instance.sock";

  // A peer that connects and sends nothing must not hold up anyone else.
  int silent = connect_raw(socket_path);
  ASSERT_GE(silent, 0);

  // 29 bytes long. Two of the cases below reuse it with a body that does not match this length.
  const std::string valid = R"({"args":["dornix"],"cwd":"/"})";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case announces 2 MiB and sends 64 bytes, so it must be dropped without the body ever
  // arriving; the second sends its whole body, one byte over 1 MiB. "more than announced" sends 34
  // bytes for an announced 29, and "ends early" sends 10 of 29.
  const std::vector<Case> cases = {
      {"over the limit", framed(std::string(64, 'x'), 2 * 1024 * 1024)},
      {"limit plus one", framed(std::string(1024 * 1024 + 1, ' '), 1024 * 1024 + 1)},
      {"not json", framed("hello", 5)},
      {"not an object", framed("[1,2]", 5)},
      {"no cwd", framed(R"({"args":["a"]})", 14)},
      {"args not strings", framed(R"({"args":[1],"cwd":"/"})", 22)},
      {"cwd not a string", framed(R"({"args":[],"cwd":7})", 19)},
      {"more than announced", framed(valid + "extra", static_cast<std::uint32_t>(valid.size()))},
      {"ends early", framed(valid.substr(0, 10), static_cast<std::uint32_t>(valid.size()))},
      {"empty", framed("", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_raw(socket_path);
    ASSERT_GE(fd, 0);
    send_all(fd, c.bytes);
    // Closes the sending side alone: the instance sees the end of input after 10 bytes, while this
    // end can still read the answer.
    if (std::string(c.name) == "ends early") ::shutdown(fd, SHUT_WR);
    // Closed and not Timeout: the instance has to drop the peer within five seconds, not merely
    // withhold the acknowledgement.
    EXPECT_EQ(answer_of(fd, 5000), Answer::Closed);
    ::close(fd);
  }
  EXPECT_EQ(received.count(), 0u);

  auto later = SingleInstance::acquire(id_, {"dornix", "ok"}, "/", never_called());
  EXPECT_EQ(later.role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);

  // The silent peer is let go after a few seconds.
  EXPECT_EQ(answer_of(silent, 10000), Answer::Closed);
  ::close(silent);
}

// Calls the body parser directly, with no length prefix and no socket. The return value and the
// handler must agree: true goes with exactly one call, false with none.
TEST(InstanceMessage, OnlyAWellFormedBodyIsDelivered) {
  // A parser that calls itself once per bracket would run out of stack on this input.
  const std::string brackets(1024 * 1024, '[');
  struct Case {
    const char* name;
    std::string body;
    // When false, args and cwd below are left empty and are not compared.
    bool delivered;
    std::vector<std::string> args;
    std::string cwd;
  };
  // The two nesting cases mark the bound. Six arrays around an object, inside the outer object,
  // are eight levels and pass; a seventh array makes nine and the body is refused, even though the
  // member is one that would otherwise be passed over.
  const std::vector<Case> cases = {
      {"plain", R"({"args":["dornix","--assistant"],"cwd":"/home"})", true, {"dornix", "--assistant"}, "/home"},
      {"members in the other order", R"({"cwd":"/","args":[]})", true, {}, "/"},
      {"other members are passed over",
       R"({"v":{"w":[1,{"x":null},true,-2.5e3]},"args":["a"],"cwd":"/","n":7})",
       true,
       {"a"},
       "/"},
      {"other members nested just within the bound", R"({"v":[[[[[[{"w":1}]]]]]],"args":[],"cwd":"/"})", true, {}, "/"},
      {"a repeated member counts as its last value",
       R"({"args":["a"],"cwd":"1","args":["b"],"cwd":"2"})",
       true,
       {"b"},
       "2"},
      {"escapes", R"({"args":["\u00fc\n\"x\""],"cwd":"\/"})", true, {"\xc3\xbc\n\"x\""}, "/"},
      {"a megabyte of brackets", brackets, false, {}, ""},
      {"brackets as the arguments", "{\"args\":" + brackets, false, {}, ""},
      {"brackets in another member", "{\"args\":[],\"cwd\":\"/\",\"v\":" + brackets, false, {}, ""},
      {"other members nested past the bound", R"({"v":[[[[[[[{"w":1}]]]]]]],"args":[],"cwd":"/"})", false, {}, ""},
      {"an argument that is an array", R"({"args":[["a"]],"cwd":"/"})", false, {}, ""},
      {"an argument that is a number", R"({"args":["a",1],"cwd":"/"})", false, {}, ""},
      {"arguments in an object", R"({"args":{"a":"b"},"cwd":"/"})", false, {}, ""},
      {"a folder that is an array", R"({"args":[],"cwd":["/"]})", false, {}, ""},
      {"no arguments", R"({"cwd":"/"})", false, {}, ""},
      {"no folder", R"({"args":[]})", false, {}, ""},
      {"an array", R"([{"args":[],"cwd":"/"}])", false, {}, ""},
      {"a string", R"("x")", false, {}, ""},
      {"bytes after the object", R"({"args":[],"cwd":"/"} x)", false, {}, ""},
      {"two objects", R"({"args":[],"cwd":"/"}{})", false, {}, ""},
      {"cut short", R"({"args":["a"],"cwd":"/)", false, {}, ""},
      {"invalid UTF-8", "{\"args\":[\"\xff\"],\"cwd\":\"/\"}", false, {}, ""},
      {"empty", "", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects calls instead of keeping the last one, so that a second call for the same body
    // would show.
    std::vector<std::pair<std::vector<std::string>, std::string>> got;
    const bool delivered = platform::deliver_instance_message(
        [&](std::vector<std::string> args, std::string cwd) { got.emplace_back(std::move(args), std::move(cwd)); },
        c.body);
    EXPECT_EQ(delivered, c.delivered);
    // Has to stop the test on a mismatch, since got[0] is read below.
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(got[0].first, c.args);
    EXPECT_EQ(got[0].second, c.cwd);
  }
}

// Loads the instance with large hostile bodies from many threads, then checks that a normal launch
// still gets its acknowledgement.
TEST_F(SingleInstanceTest, BodiesOfBracketsDoNotHoldUpTheNextLaunch) {
  Received received;
  auto primary = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  // Forty-eight peers, each sending a megabyte of '[' as fast as the instance takes it in:
  // more than it reads at once, so that a launch meets them wherever it lands.
  const std::string message = framed(std::string(1024 * 1024, '['), 1024 * 1024);
  const fs::path socket_path = folder() / "instance.sock";
  // Sized once and not resized, so the pointers handed to the threads stay valid.
  std::vector<int> peers(48, -1);
  std::atomic<int> connected{0};
  std::vector<std::thread> senders;
  for (int& fd : peers) {
    // Every thread writes to its own element, and the elements are read after the join, so they
    // need no lock.
    senders.emplace_back([&, slot = &fd] {
      *slot = connect_raw(socket_path);
      if (*slot < 0) return;
      ++connected;
      send_all(*slot, message);
    });
  }
  // Waits for 16 of the 48, because the others may still be held up in connect while the instance
  // is busy.
  test::wait_for([&] { return connected >= 16; }, 10s);
  ASSERT_GE(connected, 16);

  auto later = SingleInstance::acquire(id_, {"dornix", "--assistant"}, "/", never_called());
  EXPECT_EQ(later.role, Role::HandedOver) << later.reason;
  EXPECT_EQ(received.count(), 1u);
  // A sender ends once its frame has been taken or the instance has dropped it. Joining first also
  // means that no descriptor is closed below while a thread still sends on it.
  for (auto& t : senders) t.join();
  for (int fd : peers) {
    if (fd < 0) continue;
    // A bracket body is refused like other malformed ones: closed, with no acknowledgement byte.
    EXPECT_EQ(answer_of(fd, 5000), Answer::Closed);
    ::close(fd);
  }
}

// Peers that keep connections open without sending, each connecting again as soon as the
// running instance lets it go, until the holder goes. Their connects wait for room in the
// backlog, so they take every place that frees before a launch, which only tries now and then.
class ConnectionHolder {
 public:
  // Starts one thread per connection to hold; they are still connecting when the constructor
  // returns, so a caller waits on open().
  ConnectionHolder(fs::path socket_path, std::size_t count) : socket_path_(std::move(socket_path)) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { hold(); });
  }
  // The threads look at stop_ at least after each 100 ms slice, so the joins are short.
  ~ConnectionHolder() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Connections held at this moment. The number falls and rises as the instance lets peers go and
  // they come back.
  std::size_t open() const { return open_; }

 private:
  // Connects, waits until the connection ends, and starts over with a new socket, as a socket that
  // was dropped cannot be connected again.
  void hold() {
    // Used for both directions: the send timeout limits a connect that waits for room in the
    // backlog, the receive timeout limits the recv below.
    const timeval slice{0, 100'000};  // 100 ms, so that the stop is seen
    while (!stop_) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
      // A failed or timed-out connect falls through to the close and is tried again.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ++open_;
        char byte;
        while (!stop_) {
          ssize_t n = ::recv(fd, &byte, 1, 0);
          // 0 means that the instance closed the connection. EAGAIN or EWOULDBLOCK means that a
          // slice passed in silence and EINTR that a signal came; the connection is still held in
          // those cases.
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
        --open_;
      }
      ::close(fd);
    }
  }

  fs::path socket_path_;
  // Set by the destructor and read by the threads, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  // Declared last, so the path, the flag and the counter exist before the first thread uses them.
  std::vector<std::thread> threads_;
};

// Launches while the places in the instance's queue are fought over by peers that send nothing.
TEST_F(SingleInstanceTest, PeersThatKeepConnectionsOpenDoNotHoldUpALaunch) {
  Received received;
  auto primary = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  {
    // Lives in its own block, so its threads are joined before the final count and before the
    // running instance goes.
    ConnectionHolder holder(folder() / "instance.sock", 48);
    test::wait_for([&] { return holder.open() >= 16; }, 10s);
    ASSERT_GE(holder.open(), 16u) << "the holder could not open its connections";
    // Repeated because a single launch might slip in by luck while the peers are reconnecting.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto later = SingleInstance::acquire(id_, {"dornix", "--assistant"}, "/", never_called());
      EXPECT_EQ(later.role, Role::HandedOver) << later.reason;
    }
  }
  EXPECT_EQ(received.count(), 3u);
}

// Where a planted case arranges things.
struct Places {
  // The folder that XDG_RUNTIME_DIR names in the fixture.
  fs::path runtime;
  fs::path folder;     // the guard's folder in the runtime folder
  fs::path elsewhere;  // a folder of the user's that links may lead to
  fs::path bystander;  // a file in it
};

// Something awkward that lies in the guard's way before the first launch, and where the guard
// should end up in spite of it.
struct Planted {
  // Also becomes the test's name with an underscore for each character that is not a letter or
  // digit, so two entries must not turn into the same name.
  const char* name;
  std::function<bool(const Places&)> prepare;  // false: cannot be arranged here (a skip)
  bool in_home;                                // the guard moves to the home folder
};

// GoogleTest finds this by argument type and prints the name; otherwise it would print the
// struct's raw bytes.
void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

// Entries with false must be put right inside the runtime folder; those with true make the guard
// move to the home. The first two call chmod after mkdir because the umask cuts down the mode
// given to mkdir: with umask 022, 0777 would become 0755.
const Planted kPlanted[] = {
    {"mode 0755",
     [](const Places& p) { return ::mkdir(p.folder.c_str(), 0755) == 0 && ::chmod(p.folder.c_str(), 0755) == 0; },
     false},
    {"mode 0777",
     [](const Places& p) { return ::mkdir(p.folder.c_str(), 0700) == 0 && ::chmod(p.folder.c_str(), 0777) == 0; },
     false},
    {"the folder a link to another folder",
     [](const Places& p) { return ::symlink(p.elsewhere.c_str(), p.folder.c_str()) == 0; }, false},
    {"the folder a dangling link",
     [](const Places& p) { return ::symlink((p.elsewhere / "none").c_str(), p.folder.c_str()) == 0; }, false},
    {"the folder a file", [](const Places& p) { return std::ofstream(p.folder).good(); }, false},
    {"the lock file a link",
     [](const Places& p) {
       // The bystander is created empty, so anything written through the link would show in its
       // size.
       return ::mkdir(p.folder.c_str(), 0700) == 0 && std::ofstream(p.bystander).good() &&
              ::symlink(p.bystander.c_str(), (p.folder / "instance.lock").c_str()) == 0;
     },
     false},
    {"the lock file a folder",
     [](const Places& p) {
       return ::mkdir(p.folder.c_str(), 0700) == 0 && ::mkdir((p.folder / "instance.lock").c_str(), 0700) == 0;
     },
     false},
    {"the socket a link",
     [](const Places& p) {
       // The bystander is not created here, so the link dangles and a file appearing behind it
       // would be the guard's doing.
       return ::mkdir(p.folder.c_str(), 0700) == 0 &&
              ::symlink(p.bystander.c_str(), (p.folder / "instance.sock").c_str()) == 0;
     },
     false},
    {"another user's folder",
     [](const Places& p) {
       // Giving a folder away takes root; for other users this returns false and the case is
       // skipped.
       return ::geteuid() == 0 && ::mkdir(p.folder.c_str(), 0700) == 0 && ::chown(p.folder.c_str(), 65534, 65534) == 0;
     },
     true},
    {"another user's lock file",
     [](const Places& p) {
       const fs::path lock = p.folder / "instance.lock";
       return ::geteuid() == 0 && ::mkdir(p.folder.c_str(), 0700) == 0 && std::ofstream(lock).good() &&
              ::chown(lock.c_str(), 65534, 65534) == 0;
     },
     false},
    {"a runtime folder that is a file",
     [](const Places& p) {
       ::setenv("XDG_RUNTIME_DIR", (p.runtime / "file").c_str(), 1);
       // The variable now names a plain file, beneath which no folder can be made.
       return std::ofstream(p.runtime / "file").good();
     },
     true},
};

// Joins the fixture's folders and environment with one Planted entry per test.
class PlantedGuardFolder : public SingleInstanceTest, public ::testing::WithParamInterface<Planted> {};

// Plants the obstacle, launches twice, and expects what an undisturbed start gives: one running
// instance and one hand-over. Afterwards it checks the folder in use and the places that links led
// to.
TEST_P(PlantedGuardFolder, StillGivesOneInstance) {
  const Planted& c = GetParam();
  // Inside the runtime folder but outside the guard's own, so a guard that followed a link would
  // leave its files here.
  const fs::path elsewhere = runtime_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const fs::path bystander = elsewhere / "bystander";
  if (!c.prepare(Places{runtime_, folder(), elsewhere, bystander})) GTEST_SKIP() << "cannot be arranged here";
  ::testing::internal::CaptureStderr();
  Received received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  auto second = SingleInstance::acquire(id_, {"dornix", "2"}, "/", never_called());
  // Fetched before the first ASSERT, so that an early return cannot leave stderr captured, and so
  // that the failure messages can show it.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.role, Role::Primary) << first.reason << err;
  ASSERT_TRUE(first.guard);
  EXPECT_TRUE(first.guard->guarding()) << err;
  EXPECT_EQ(second.role, Role::HandedOver) << second.reason << err;
  EXPECT_EQ(received.count(), 1u);
  const fs::path used = c.in_home ? home_folder() : folder();
  EXPECT_EQ(first.guard->folder(), used);
  EXPECT_FALSE(fs::is_symlink(used));
  // Holds for the planted 0755 and 0777 folders too: the guard must have narrowed or replaced
  // them.
  EXPECT_EQ(mode_of(used), 0700u);
  EXPECT_EQ(fs::status(used / "instance.sock").type(), fs::file_type::socket);
  // The warning must appear exactly when the guard moved to the home; a problem solved in place
  // stays silent.
  EXPECT_EQ(c.in_home, err.find("[dornix] single-instance folder unusable: ") != std::string::npos) << err;
  // Nothing was made or changed through a link.
  EXPECT_FALSE(fs::exists(elsewhere / "instance.lock"));
  EXPECT_FALSE(fs::exists(elsewhere / "instance.sock"));
  // Exists in the one case that creates it; the others have nothing to compare.
  if (fs::exists(bystander)) EXPECT_EQ(fs::file_size(bystander), 0u);
}

// Runs the test once per entry, under names such as "mode_0755", since GoogleTest does not accept
// spaces in them.
INSTANTIATE_TEST_SUITE_P(Cases, PlantedGuardFolder, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

TEST_F(SingleInstanceTest, AReadOnlyRuntimeFolderMovesTheGuardToTheHome) {
  // Root writes through any mode, so a read-only mount shows it there.
  const bool mounted =
      ::geteuid() == 0 &&
      std::system(("mount -t tmpfs -o ro,size=64k tmpfs " + runtime_.string() + " 2>/dev/null").c_str()) == 0;
  // Reads as three ways through: a mounted folder goes on; root without a mount skips, because a
  // mode would not stop root; another user goes on if the chmod worked.
  if (!mounted && (::geteuid() == 0 || ::chmod(runtime_.c_str(), 0500) != 0)) {
    GTEST_SKIP() << "a read-only folder cannot be arranged here";
  }
  // Undoes the mount on every way out of the test, a failed ASSERT included. It is declared before
  // the guards, so they are released first, and it ends before the fixture removes the folder.
  struct Unmount {
    bool mounted;
    fs::path dir;
    ~Unmount() {
      if (mounted) [[maybe_unused]]
        int ignored = std::system(("umount " + dir.string()).c_str());
    }
  } unmount{mounted, runtime_};
  ::testing::internal::CaptureStderr();
  // Accepts whatever comes, because the second launch is expected to reach it.
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", [](std::vector<std::string>, std::string) {});
  auto second = SingleInstance::acquire(id_, {"dornix"}, "/", never_called());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  EXPECT_EQ(first.guard->folder(), home_folder());
  EXPECT_EQ(second.role, Role::HandedOver) << second.reason << err;
  EXPECT_NE(err.find("[dornix] single-instance folder unusable: cannot create"), std::string::npos) << err;
}

TEST_F(SingleInstanceTest, ARuntimeFolderThatAppearsAfterTheFirstLaunchGivesNoSecondInstance) {
  // A start from a remote shell before the desktop session made the folder.
  const fs::path later = runtime_ / "later";
  // Names a folder that does not exist yet, in place of the fixture's value, so the first launch
  // has to settle in the home.
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", later.string());
  ::testing::internal::CaptureStderr();
  Received received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  EXPECT_EQ(first.guard->folder(), home_folder());
  // From here on the runtime folder is usable and would be the preferred place. The second launch
  // must still find the first one in the home, or there would be two.
  ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
  auto second = SingleInstance::acquire(id_, {"dornix", "--assistant"}, "/", never_called());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.role, Role::HandedOver) << second.reason << err;
  EXPECT_EQ(second.guard, nullptr);
  EXPECT_EQ(received.count(), 1u);

  SCOPED_TRACE("and the next start, once the first has ended, keeps its socket in the new folder");
  // Needed before the next launch, which would otherwise be handed over like the second.
  first.guard.reset();
  Received next_received;
  auto next = SingleInstance::acquire(id_, {"dornix"}, "/", next_received.handler());
  ASSERT_EQ(next.role, Role::Primary) << next.reason;
  EXPECT_EQ(next.guard->folder(), later / id_);
  // Made after the move, to show that launches meet in the new folder as well.
  EXPECT_EQ(SingleInstance::acquire(id_, {"dornix", "2"}, "/", never_called()).role, Role::HandedOver);
  EXPECT_EQ(next_received.count(), 1u);
}

// The first instance lives on without its socket, so the second can neither hand over to it nor be
// allowed to run; Refused is the one right answer left.
TEST_F(SingleInstanceTest, ARuntimeFolderThatGoesAfterTheFirstLaunchGivesNoSecondInstance) {
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", [](std::vector<std::string>, std::string) {});
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  ASSERT_EQ(first.guard->folder(), folder());
  // The session ended and its folder went, the first instance's socket with it.
  fs::remove_all(runtime_);
  ::testing::internal::CaptureStderr();
  auto second = SingleInstance::acquire(id_, {"dornix"}, "/", never_called());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.role, Role::Refused) << "a second instance beside one that cannot be reached";
  EXPECT_EQ(second.guard, nullptr);
}

// Checks two things: the guard leaves no trace in the data folder, and the data folder alone is
// enough to keep a second instance out.
TEST_F(SingleInstanceTest, TheDataFolderHoldsTheLockAndStaysAsTheUserMadeIt) {
  // A data folder that the user keeps elsewhere through a link, with a mode of their choice.
  const fs::path data = data_folder();
  const fs::path kept = home_ / "kept";
  // Deliberately not 0700, to show that the guard does not tighten this folder as it does its own.
  ASSERT_EQ(::mkdir(kept.c_str(), 0750), 0);
  fs::create_directories(data.parent_path());
  fs::create_symlink(kept, data);
  Received received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  // The link must still be a link, and its target must have kept its mode and stayed empty while
  // an instance runs on it.
  EXPECT_TRUE(fs::is_symlink(data));
  EXPECT_EQ(mode_of(kept), 0750u);
  EXPECT_TRUE(fs::is_empty(kept)) << "the guard put something in the data folder";
  EXPECT_EQ(SingleInstance::acquire(id_, {"dornix", "2"}, "/", never_called()).role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);

  SCOPED_TRACE("a launch that shares only the data folder with it");
  // The second part gives a launch a runtime folder and a home of its own, so it cannot find the
  // first one's socket.
  test::TempDir elsewhere;
  ASSERT_EQ(::mkdir((elsewhere.path() / "runtime").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((elsewhere.path() / "home").c_str(), 0700), 0);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (elsewhere.path() / "runtime").string());
  test::ScopedEnv home("HOME", (elsewhere.path() / "home").string());
  // The guard adds the id to this, which leads to the same link and so to the same "kept" folder
  // as the first launch.
  test::ScopedEnv data_home("XDG_DATA_HOME", data.parent_path().string());
  ::testing::internal::CaptureStderr();
  // Has nobody to hand over to in its own folders, yet the data folder is taken, so it must be
  // refused.
  auto beside = SingleInstance::acquire(id_, {"dornix", "3"}, "/", never_called());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(beside.role, Role::Refused) << "a second instance on the same data";
  EXPECT_EQ(beside.guard, nullptr);
}

// One instance per data folder: a launch with a data folder and a runtime folder of its own
// runs beside another of the same home (as tests side by side do), and each keeps its own.
TEST_F(SingleInstanceTest, ALaunchWithDataAndRuntimeFoldersOfItsOwnRunsBesideAnother) {
  // Kept apart from other_received below, so that a message reaching the wrong instance is
  // noticed.
  Received first_received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", first_received.handler());
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  test::TempDir other;
  ASSERT_EQ(::mkdir((other.path() / "runtime").c_str(), 0700), 0);
  // HOME stays the same on purpose: sharing a home alone must not make two launches one instance.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (other.path() / "runtime").string());
  test::ScopedEnv data("XDG_DATA_HOME", (other.path() / "data").string());
  Received other_received;
  auto beside = SingleInstance::acquire(id_, {"dornix"}, "/", other_received.handler());
  ASSERT_EQ(beside.role, Role::Primary) << beside.reason;
  EXPECT_TRUE(beside.guard->guarding());
  // Runs under the changed environment, so it belongs to the second instance.
  EXPECT_EQ(SingleInstance::acquire(id_, {"dornix", "2"}, "/", never_called()).role, Role::HandedOver);
  EXPECT_EQ(other_received.count(), 1u);
  EXPECT_EQ(first_received.count(), 0u);
}

// With this setting the data folder and the socket's folder are both runtime_ / id_. Two separate
// opens of one folder conflict under flock even within a process, so a guard that locked both
// without noticing would block itself.
TEST_F(SingleInstanceTest, ADataFolderThatIsTheSocketsFolderIsLockedOnce) {
  test::ScopedEnv data_env("XDG_DATA_HOME", runtime_.string());
  Received received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  auto second = SingleInstance::acquire(id_, {"dornix", "2"}, "/", never_called());
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  EXPECT_EQ(second.role, Role::HandedOver) << second.reason;
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(SingleInstanceTest, ALockHolderThatDoesNotAnswerIsNeverRunBeside) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // An instance that holds the lock but has not (or no longer) a listener.
  const int held = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description and not to the process, so this lock also stands
  // against the launch made below in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Finds the folder locked and no socket to talk to, and must give up instead of running beside
  // the holder.
  auto later = SingleInstance::acquire(id_, {"dornix"}, "/", never_called());
  ::close(held);
  EXPECT_EQ(later.role, Role::Refused);
  EXPECT_EQ(later.guard, nullptr);
  EXPECT_NE(later.reason.find("does not answer"), std::string::npos) << later.reason;
}

// Clean-up tools and tidy users delete or replace files while the shell runs. Nothing in the
// guard's folders but its socket says that an instance runs there, and a live socket is
// handed over to: the lock files an earlier version kept decide nothing.
TEST_F(SingleInstanceTest, FilesTidiedAwayUnderTheInstanceGiveNoSecondOne) {
  // Plain function pointers suffice, as the lambdas capture nothing.
  const struct {
    const char* what;
    void (*tidy)(const fs::path& file);
  } cases[] = {
      {"both lock files deleted", [](const fs::path& file) { fs::remove(file); }},
      {"both lock files replaced by new files",
       [](const fs::path& file) {
         // Removed first so that a new file with a new inode takes its place; opening the old one
         // for writing would merely have emptied it.
         fs::remove(file);
         std::ofstream(file) << "new";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Received received;
    auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
    ASSERT_EQ(first.role, Role::Primary) << first.reason;
    for (const fs::path& lock : {folder() / "instance.lock", data_folder() / "instance.lock"}) c.tidy(lock);
    // Twice, so that a first hand-over which disturbed the socket or the locks would show in the
    // second.
    for (int i = 0; i < 2; ++i) {
      auto later = SingleInstance::acquire(id_, {"dornix", std::to_string(i)}, "/", never_called());
      EXPECT_EQ(later.role, Role::HandedOver) << later.reason;
      EXPECT_EQ(later.guard, nullptr);
    }
    EXPECT_EQ(received.count(), 2u);
    EXPECT_EQ(fs::status(folder() / "instance.sock").type(), fs::file_type::socket);
  }
}

// An instance listening at the socket whose locks are gone (deleted, or an instance that took
// others), and that takes the hand-over in its own way.
class ListeningInstance {
 public:
  // How the instance treats a complete message: the right byte, no byte with the connection kept
  // open, a close without a byte, or a byte that is not the acknowledgement.
  enum class Answer { Ack, Silent, HangUp, WrongByte };

  // Binds and listens before it returns, so a launch made right afterwards can connect. On failure
  // no thread is started and bound() is false.
  ListeningInstance(const fs::path& socket_path, Answer answer) : answer_(answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the shutdown ends the blocked accept, the join waits for serve() to leave,
  // and the descriptor is closed last so that its number cannot be reused under a thread still
  // using it. The socket file is left in place.
  ~ListeningInstance() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Complete messages received; a peer that connects and sends too little is not counted.
  int messages() const { return messages_; }

 private:
  // Serves one peer at a time until accept fails, which the destructor brings about.
  void serve() {
    for (;;) {
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      if (read_message(peer)) {
        ++messages_;
        // 0x15 needs to do no more than differ from the acknowledgement. HangUp matches neither
        // condition below and goes straight to the close.
        const std::uint8_t byte = answer_ == Answer::Ack ? platform::kInstanceAck : 0x15;
        if (answer_ == Answer::Ack || answer_ == Answer::WrongByte) ::send(peer, &byte, 1, MSG_NOSIGNAL);
        // Waits for the launch to close its end, for 15 seconds at the longest; closing sooner
        // would turn this case into HangUp.
        if (answer_ == Answer::Silent) answer_of(peer, 15000);  // until the launch gives up
      }
      ::close(peer);
    }
  }
  // Reads until the four-byte prefix and the body it announces are in: a 29-byte body needs 33
  // bytes. The size is tested first, so the prefix is not decoded before its four bytes have
  // arrived.
  static bool read_message(int peer) {
    std::string data;
    char buffer[4096];
    while (data.size() < 4 ||
           data.size() < 4 + platform::instance_message_length(reinterpret_cast<const unsigned char*>(data.data()))) {
      pollfd p{peer, POLLIN, 0};
      // The limit applies to each wait, not to the whole message, so a slow sender is tolerated as
      // long as bytes keep coming.
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  Answer answer_;
  int fd_ = -1;
  bool bound_ = false;
  // Counted on the serving thread and read by the test.
  std::atomic<int> messages_{0};
  std::thread thread_;
};

// No lock is held here, so the live socket is the sole sign of a running instance. Whatever it
// answers, the launch must not start beside it or touch its socket file.
TEST_F(SingleInstanceTest, ALiveSocketIsHandedOverToAndNeverRemoved) {
  using Answer = ListeningInstance::Answer;
  const struct {
    const char* what;
    Answer answer;
    Role role;
  } cases[] = {
      {"it takes the hand-over", Answer::Ack, Role::HandedOver},
      {"it never answers", Answer::Silent, Role::Refused},
      {"it takes the message and hangs up", Answer::HangUp, Role::Refused},
      {"it answers with a wrong byte", Answer::WrongByte, Role::Refused},
  };
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  const fs::path socket_path = folder() / "instance.sock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's socket file is still there, and bind fails on a path that exists.
    fs::remove(socket_path);
    ListeningInstance running(socket_path, c.answer);
    ASSERT_TRUE(running.bound());
    struct stat before {};
    ASSERT_EQ(::lstat(socket_path.c_str(), &before), 0);
    auto later = SingleInstance::acquire(id_, {"dornix", "--assistant"}, "/", never_called());
    EXPECT_EQ(later.role, c.role) << later.reason;
    EXPECT_EQ(later.guard, nullptr) << "a second instance beside a live one";
    // Exactly one: a launch that got no proper answer must not send its message again, as the
    // instance may have acted on it.
    EXPECT_EQ(running.messages(), 1);
    if (c.role == Role::Refused) EXPECT_NE(later.reason.find("did not accept"), std::string::npos) << later.reason;
    struct stat after {};
    ASSERT_EQ(::lstat(socket_path.c_str(), &after), 0) << "the live socket was removed";
    // The same inode shows that the file was not removed and made anew under the same name.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live socket was replaced";
  }
}

// Another user's socket in the guard's folder (only root could have put it there) is not ours
// to hand anything to, nor to remove: the guard goes on to the next folder.
TEST_F(SingleInstanceTest, AnotherUsersLiveSocketIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // The other user needs search permission on the way to the folder, and write permission in it to
  // create a socket.
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  // Prepared before the fork, because the child may not allocate memory.
  const std::string socket_path = (folder() / "instance.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Two signals: the child writes to "ready" once it listens, and the test closes "release" to let
  // it go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls here: the test process has other threads.
    ::close(ready[0]);
    ::close(release[1]);
    // The group goes first, since a process that has given up root may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(11);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(12);
    // Held until the test lets it go; a connection is accepted and never answered.
    [[maybe_unused]] ssize_t ignored = ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // The test closed its own writing end above, so if the child exits early this read returns 0
  // instead of waiting for ever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not listen";
  ::close(ready[0]);
  // Closing the pipe ends the child's read, and only then can waitpid return; the other way round
  // both would wait. As a destructor it also runs when an ASSERT leaves the test early.
  struct Release {
    int fd;
    pid_t pid;
    ~Release() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } let_go{release[1], pid};
  struct stat before {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &before), 0);

  ::testing::internal::CaptureStderr();
  Received received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  auto second = SingleInstance::acquire(id_, {"dornix", "2"}, "/", never_called());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.role, Role::Primary) << first.reason << err;
  EXPECT_TRUE(first.guard->guarding());
  // The home folder, although the runtime folder comes first: the foreign socket must be neither
  // used nor cleared away to make room.
  EXPECT_EQ(first.guard->folder(), home_folder());
  EXPECT_EQ(second.role, Role::HandedOver) << second.reason << err;
  EXPECT_EQ(received.count(), 1u);
  struct stat after {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "another user's socket was removed";
}

// A runtime folder with no inodes left, where an earlier run left the guard's folder and its
// lock file: the socket cannot be made there, and goes to the next folder.
TEST_F(SingleInstanceTest, ARuntimeFolderWithoutInodesPassesTheSocketOn) {
  // Limits the file system to 16 inodes, so that it can be filled with a handful of empty files.
  const bool mounted =
      ::geteuid() == 0 &&
      std::system(
          ("mount -t tmpfs -o size=1m,nr_inodes=16,mode=0700 tmpfs " + runtime_.string() + " 2>/dev/null").c_str()) ==
          0;
  if (!mounted) GTEST_SKIP() << "a small file system cannot be mounted here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { [[maybe_unused]] int ignored = std::system(("umount " + dir.string()).c_str()); }
  } unmount{runtime_};
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  { std::ofstream(folder() / "instance.lock") << ""; }
  // Creates empty files until one fails. The 64 attempts are well above the 16 inodes, so the loop
  // ends by running out, and errno is saved before another call can change it.
  int error = 0;
  for (int i = 0; i < 64 && error == 0; ++i) {
    const int fd = ::open((runtime_ / ("filler-" + std::to_string(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) {
      error = errno;
    } else {
      ::close(fd);
    }
  }
  // Other errors would mean that the folder is unusable for a different reason than the one under
  // test.
  ASSERT_EQ(error, ENOSPC) << "the inodes did not run out";

  ::testing::internal::CaptureStderr();
  Received received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  auto second = SingleInstance::acquire(id_, {"dornix", "--assistant"}, "/", never_called());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  EXPECT_TRUE(first.guard->guarding()) << err;
  EXPECT_EQ(first.guard->folder(), home_folder());
  EXPECT_EQ(second.role, Role::HandedOver) << second.reason << err;
  EXPECT_EQ(received.count(), 1u);
  // Binding a Unix socket creates a file and so needs an inode. The message has to name the
  // socket's path and the system's reason, not just say that the folder failed.
  EXPECT_NE(err.find("single-instance folder unusable: cannot bind " + (folder() / "instance.sock").string() +
                     ": No space left on device"),
            std::string::npos)
      << err;
}

TEST_F(SingleInstanceTest, FolderChoice) {
  // The order is part of the contract: the runtime folder is tried before the home.
  const std::vector<fs::path> both = {runtime_ / "com.dornix", home_ / ".local" / "state" / "com.dornix"};
  EXPECT_EQ(SingleInstance::candidate_folders("com.dornix"), both);
  // Without the variable the login manager's folder for the user stands in for it, when there
  // is one that is the user's alone.
  std::vector<fs::path> without_variable;
  // Whether this folder exists depends on the machine, so the expected list is worked out by the
  // conditions below.
  const fs::path session = fs::path("/run/user") / std::to_string(::geteuid());
  struct stat st {};
  // lstat makes a link fail the folder test. The mask 077 picks out the rights of group and
  // others: 0700 leaves 0 and qualifies, 0750 leaves 050 and does not.
  if (::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    without_variable.push_back(session / "com.dornix");
  }
  without_variable.push_back(home_ / ".local" / "state" / "com.dornix");
  {
    // A relative value is treated like no value at all, so the expected list is the same as for
    // the unset variable.
    test::ScopedEnv relative("XDG_RUNTIME_DIR", "relative/dir");
    EXPECT_EQ(SingleInstance::candidate_folders("com.dornix"), without_variable);
  }
  test::ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(SingleInstance::candidate_folders("com.dornix"), without_variable);
  for (const auto& folder : SingleInstance::candidate_folders("com.dornix")) {
    // rfind with position 0 returns 0 just when the path starts with that text, so this rules out
    // a folder under /tmp that other users could have made first.
    EXPECT_NE(folder.native().rfind("/tmp/com.dornix", 0), 0u) << "a shared folder: " << folder;
  }
  // The id becomes a folder name, so one that is empty, hidden, holds a space or a slash, or could
  // climb out of its parent yields no folders.
  for (const char* bad : {"", ".", "..", "../etc", "a/b", ".hidden", "a b"}) {
    EXPECT_TRUE(SingleInstance::candidate_folders(bad).empty()) << bad;
  }
  // The same rule seen through acquire(): a bad id is refused with a reason and does not run
  // unguarded.
  auto guard = SingleInstance::acquire("../escape", {"dornix"}, "/", never_called());
  EXPECT_EQ(guard.role, Role::Refused);
  EXPECT_NE(guard.reason.find("not a plain name"), std::string::npos) << guard.reason;

  SCOPED_TRACE("without a runtime folder the guard lives in the home");
  Received received;
  auto first = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(first.role, Role::Primary) << first.reason;
  EXPECT_EQ(first.guard->folder(), home_folder());
  // The guard had to create the folders above its own as well, and those must be closed to other
  // users too.
  EXPECT_EQ(mode_of(home_ / ".local" / "state"), 0700u) << "folders made for it are private";
  EXPECT_EQ(SingleInstance::acquire(id_, {"dornix"}, "/", never_called()).role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(SingleInstanceTest, AnExitWithoutUnwindingRemovesTheSocket) {
  // "end" finishes the child process in one particular way, and "removed" tells whether the socket
  // file should be gone afterwards.
  const struct {
    const char* how;
    void (*end)();
    bool removed;
  } cases[] = {
      {"exit()", [] { std::exit(0); }, true},
      {"an exit path that skips atexit but calls the clean-up",
       [] {
         // _Exit runs no atexit handlers, so a program that leaves this way has to call the
         // clean-up itself.
         SingleInstance::remove_socket_at_exit();
         std::_Exit(0);
       },
       true},
      {"_exit() alone (a crash)", [] { ::_exit(0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::error_code ec;
    // Starts each case with no folder, so that a socket found later can come only from this case's
    // child.
    fs::remove_all(folder(), ec);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The guard is never destroyed, as in the shell, where the process ends from the loop.
      auto acquired = SingleInstance::acquire(id_, {"dornix"}, "/", [](std::vector<std::string>, std::string) {});
      // A code of its own, so that a failed set-up in the child is not taken for a clean end by
      // the check of the status.
      if (acquired.role != Role::Primary || !fs::exists(folder() / "instance.sock")) ::_exit(3);
      // Releasing the pointer keeps the guard's destructor from running, so a removed socket must
      // be the work of the exit path.
      static auto* kept = acquired.guard.release();
      (void)kept;
      c.end();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // symlink_status looks at the entry itself, without following it. After _exit() the file has
    // to be still there, or the case would not stand for a crash.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder() / "instance.sock")), !c.removed);
    // A socket left by a crash is taken over by the next launch all the same.
    auto next = SingleInstance::acquire(id_, {"dornix"}, "/", [](std::vector<std::string>, std::string) {});
    EXPECT_EQ(next.role, Role::Primary);
  }
}

// Checks the peer's identity as the last barrier, once the permissions that normally keep other
// users out have been loosened.
TEST_F(SingleInstanceTest, APeerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Received received;
  auto primary = SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  // Open the way for the other user; only the peer check is left to stop it.
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  // Search permission is enough here, as the other user has to reach the socket and not create
  // anything.
  ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
  const std::string socket_path = (folder() / "instance.sock").string();
  // Connecting to a Unix socket requires write permission on its file.
  ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
  // A correct message, so that a rejection can be due to the sender alone. It is encoded before
  // the fork, because the child may make only system calls.
  const std::string message = SingleInstance::encode_message({"dornix", "--assistant"}, "/");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);

  // The child has just this one thread; the instance goes on serving in the parent, which then
  // waits for the verdict in the exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls here: the test process has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // A connection that stays open without an answer counts as a failure too: the peer must be
    // dropped within eight seconds.
    if (::poll(&p, 1, 8000) <= 0) ::_exit(12);
    char byte = 0;
    ::_exit(::recv(fd, &byte, 1, 0) == 1 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not connect as the other user, 12: not dropped, 13: accepted";
  // The missing acknowledgement is not proof enough; the handler must not have run either.
  EXPECT_EQ(received.count(), 0u);
}

}  // namespace
}  // namespace dornix::shell
