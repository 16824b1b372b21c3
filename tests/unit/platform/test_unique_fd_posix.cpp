// The descriptor owner: exactly one close per descriptor, whichever way ownership moves, and
// spawns that fail leave no descriptor behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace dornix::platform {
namespace {

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> && std::is_nothrow_move_assignable_v<UniqueFd>);

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, EachWayOfHandingOnClosesExactlyOnce) {
  {
    const int fd = open_null();
    UniqueFd a(fd);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fd);
    { UniqueFd gone(std::move(a)); }  // the emptied source closes nothing
    EXPECT_TRUE(is_open(fd));
  }
  {
    const int old_fd = open_null();
    const int new_fd = open_null();
    UniqueFd holder(old_fd);
    holder = UniqueFd(new_fd);  // the old one goes, the new one stays
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_TRUE(is_open(new_fd));
    holder = std::move(holder);  // onto itself: nothing closes
    EXPECT_TRUE(is_open(new_fd));
    holder.reset();
    EXPECT_FALSE(is_open(new_fd));
    EXPECT_FALSE(holder);
  }
  {
    const int fd = open_null();
    int released = -1;
    {
      UniqueFd holder(fd);
      released = holder.release();
    }
    EXPECT_EQ(released, fd);
    EXPECT_TRUE(is_open(fd));  // released: now the caller's to close
    ::close(fd);
  }
  EXPECT_FALSE(UniqueFd(-7));  // any negative value holds nothing
}

TEST(UniqueFd, ClosingKeepsTheErrnoOfWhatFailedBefore) {
  UniqueFd fd(open_null());
  errno = ENOENT;
  fd.reset();
  EXPECT_EQ(errno, ENOENT);
}

std::vector<std::string> open_descriptors() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each failure comes at another step of a spawn: after the pipes are made, under the keeper,
// or before anything was made.
// A descriptor closed behind its owner's back means a double close somewhere, which could
// close one opened meanwhile: a debug build stops there instead of going on.
TEST(UniqueFdDeathTest, ADescriptorClosedBehindItsOwnerStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "only debug builds check the close";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        UniqueFd holder(open_null());
        ::close(holder.get());
      },
      "");
#endif
}

TEST(UniqueFd, ASpawnThatFailsLeavesNoDescriptorOpen) {
  struct Case {
    const char* name;
    Command command;
  };
  const std::vector<Case> cases = {
      {"program missing, direct", Command{"/nonexistent/dornix-program", {}, {}, {}, true, 0, false}},
      {"program missing, below the keeper", Command{"/nonexistent/dornix-program", {}, {}, {}, true, 0, true}},
      {"folder missing, below the keeper", Command{"/bin/true", {}, {}, "/nonexistent/folder", true, 0, true}},
      {"refused before anything is made", Command{"/bin/true", {}, {{"A=B", "x"}}, {}, true, 0, false}},
  };
  const auto before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = spawn_command(c.command);
    ASSERT_FALSE(started);
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
}  // namespace dornix::platform
