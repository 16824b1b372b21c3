#include "platform/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dornix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Role = platform::SingleInstance::Role;

// What the running instance's handler has received.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches;

  platform::SecondInstanceHandler handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      launches.emplace_back(std::move(args), std::move(cwd));
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

platform::SecondInstanceHandler never_called() {
  return [](std::vector<std::string>, std::string) { ADD_FAILURE() << "the handler of a later launch ran"; };
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dornix-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    id_ = std::string("com.dornix.test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(runtime_, fs::perms::owner_all, ec);
    fs::remove_all(runtime_, ec);
  }
  fs::path folder() const { return runtime_ / id_; }

  fs::path runtime_;
  std::string id_;
};

enum class Answer { Ack, Closed, Timeout };

int connect_raw(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Answer answer_of(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return Answer::Timeout;
  std::uint8_t byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 1 ? Answer::Ack : Answer::Closed;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the other side may drop us half-way
    sent += static_cast<std::size_t>(n);
  }
}

std::string framed(const std::string& body, std::uint32_t length) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((length >> shift) & 0xff);
  return out + body;
}

// ----------------------------------------------------------------------------------------------

TEST_F(SingleInstanceTest, LaterLaunchesHandTheirArgumentsAndFolderOver) {
  Received received;
  auto first = platform::SingleInstance::acquire(id_, {"/opt/dornix/dornix"}, "/home/user", received.handler());
  ASSERT_EQ(first.role, Role::Primary);
  ASSERT_TRUE(first.guard && first.guard->guarding());
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> expected_args;  // empty: the same as args
  };
  const std::vector<Case> cases = {
      {{"/opt/dornix/dornix"}, "/home/user", {}},
      {{"/opt/dornix/dornix", "  --assistant  ", "x y", "", "\xc3\xbc\xe2\x82\xac"}, "/work dir/ñ", {}},
      {{"dornix", "--asistente=1", std::string(100000, 'a')}, "", {}},
      {{"/opt/dornix/dornix", "bad \xff byte"}, "/tmp", {"/opt/dornix/dornix", "bad \xef\xbf\xbd byte"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto later = platform::SingleInstance::acquire(id_, c.args, c.cwd, never_called());
    ASSERT_EQ(later.role, Role::HandedOver);
    EXPECT_EQ(later.guard, nullptr);
    // The acknowledgement comes after the handler ran, so it has run by now.
    ASSERT_EQ(received.count(), i + 1);
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.launches[i].first, c.expected_args.empty() ? c.args : c.expected_args);
    EXPECT_EQ(received.launches[i].second, c.cwd);
  }
}

TEST_F(SingleInstanceTest, TheNextLaunchRunsOnceTheFirstHasEnded) {
  auto first = platform::SingleInstance::acquire(id_, {"dornix"}, "/", never_called());
  ASSERT_EQ(first.role, Role::Primary);
  first.guard.reset();
  EXPECT_FALSE(fs::exists(folder() / "instance.sock"));
  Received received;
  auto second = platform::SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(second.role, Role::Primary);
  EXPECT_TRUE(second.guard->guarding());
  auto third = platform::SingleInstance::acquire(id_, {"dornix", "3"}, "/", never_called());
  EXPECT_EQ(third.role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(SingleInstanceTest, AStaleSocketOfACrashedInstanceIsTakenOver) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  // A socket file that nobody listens on any more, and the lock file it left.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (folder() / "instance.sock").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  { std::ofstream lock(folder() / "instance.lock"); }
  ASSERT_EQ(connect_raw(folder() / "instance.sock"), -1);

  Received received;
  auto primary = platform::SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  EXPECT_TRUE(primary.guard->guarding());
  auto later = platform::SingleInstance::acquire(id_, {"dornix", "--assistant"}, "/x", never_called());
  EXPECT_EQ(later.role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(SingleInstanceTest, BadMessagesAreDroppedAndOthersStillGetThrough) {
  Received received;
  auto primary = platform::SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  const fs::path socket_path = folder() / "instance.sock";

  // A peer that connects and sends nothing must not hold up anyone else.
  int silent = connect_raw(socket_path);
  ASSERT_GE(silent, 0);

  const std::string valid = R"({"args":["dornix"],"cwd":"/"})";
  struct Case {
    const char* name;
    std::string bytes;
  };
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
    if (std::string(c.name) == "ends early") ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(answer_of(fd, 5000), Answer::Closed);
    ::close(fd);
  }
  EXPECT_EQ(received.count(), 0u);

  auto later = platform::SingleInstance::acquire(id_, {"dornix", "ok"}, "/", never_called());
  EXPECT_EQ(later.role, Role::HandedOver);
  EXPECT_EQ(received.count(), 1u);

  // The silent peer is let go after a few seconds.
  EXPECT_EQ(answer_of(silent, 10000), Answer::Closed);
  ::close(silent);
}

TEST_F(SingleInstanceTest, AFolderThatIsNotPrivateDisablesTheGuard) {
  const fs::path real = runtime_ / "real-folder";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: cannot be arranged here (skipped)
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"mode 0755", [&] { return ::mkdir(folder().c_str(), 0755) == 0 && ::chmod(folder().c_str(), 0755) == 0; },
       "has mode 0755, not 0700"},
      {"mode 0770", [&] { return ::mkdir(folder().c_str(), 0700) == 0 && ::chmod(folder().c_str(), 0770) == 0; },
       "has mode 0770, not 0700"},
      {"a link to a private folder", [&] { return ::symlink(real.c_str(), folder().c_str()) == 0; }, "cannot open"},
      {"another user's",
       [&] {
         return ::geteuid() == 0 && ::mkdir(folder().c_str(), 0700) == 0 &&
                ::chown(folder().c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (!c.prepare()) continue;
    ::testing::internal::CaptureStderr();
    auto first = platform::SingleInstance::acquire(id_, {"dornix"}, "/", never_called());
    auto second = platform::SingleInstance::acquire(id_, {"dornix"}, "/", never_called());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.role, Role::Primary);
    ASSERT_TRUE(first.guard);
    EXPECT_FALSE(first.guard->guarding());
    EXPECT_EQ(second.role, Role::Primary) << "nothing may be handed over through an untrusted folder";
    EXPECT_EQ(err.rfind("[dornix] single-instance guard disabled: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(folder() / "instance.sock"));
    EXPECT_FALSE(fs::exists(real / "instance.sock"));
  }
}

TEST_F(SingleInstanceTest, FolderChoice) {
  EXPECT_EQ(platform::SingleInstance::folder_for("com.dornix"), runtime_ / "com.dornix");
  const std::string uid = std::to_string(::geteuid());
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(platform::SingleInstance::folder_for("com.dornix"), fs::path("/tmp/com.dornix-" + uid));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::SingleInstance::folder_for("com.dornix"), fs::path("/tmp/com.dornix-" + uid));
  for (const char* bad : {"", ".", "..", "../etc", "a/b", ".hidden", "a b"}) {
    EXPECT_TRUE(platform::SingleInstance::folder_for(bad).empty()) << bad;
  }
  ::testing::internal::CaptureStderr();
  auto guard = platform::SingleInstance::acquire("../escape", {"dornix"}, "/", never_called());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(guard.role, Role::Primary);
  EXPECT_FALSE(guard.guard->guarding());
  EXPECT_NE(err.find("single-instance guard disabled"), std::string::npos);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Received received;
  auto primary = platform::SingleInstance::acquire(id_, {"dornix"}, "/", received.handler());
  ASSERT_EQ(primary.role, Role::Primary);
  // Open the way for the other user; only the peer check is left to stop it.
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
  const std::string socket_path = (folder() / "instance.sock").string();
  ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
  const std::string message = platform::SingleInstance::encode_message({"dornix", "--assistant"}, "/");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls here: the test process has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 8000) <= 0) ::_exit(12);
    char byte = 0;
    ::_exit(::recv(fd, &byte, 1, 0) == 1 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not connect as the other user, 12: not dropped, 13: accepted";
  EXPECT_EQ(received.count(), 0u);
}

}  // namespace
}  // namespace dornix::shell
