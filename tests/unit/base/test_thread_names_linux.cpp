// Thread names: the kernel's (what ps, top and pidof show) and the one fatal reports give.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "base/fatal.hpp"
#include "base/thread.hpp"

namespace {

// The comm entry ends in a line feed, which getline drops. A task that does not exist gives an
// empty string and no failure of its own.
std::string kernel_name(const std::string& task) {
  std::ifstream in("/proc/self/task/" + task + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadNames, TheMainThreadKeepsTheProcessNameAndReportsAsMain) {
  ASSERT_EQ(::gettid(), ::getpid()) << "the test must run on the process's main thread";
  const std::string process = kernel_name(std::to_string(::getpid()));
  ASSERT_FALSE(process.empty());
  // Were the process already called "main", the comparison after the naming could not tell a
  // rename from none.
  ASSERT_NE(process, "main");
  dornix::base::set_current_thread_name("main");
  EXPECT_EQ(kernel_name(std::to_string(::getpid())), process) << "naming the main thread renamed the process";
  EXPECT_EQ(dornix::base::current_thread_name(), "main");
  const std::string report = dornix::base::fatal_report(dornix::base::current_thread_name(), std::runtime_error("x"));
  EXPECT_EQ(report.rfind("thread 'main' panicked", 0), 0u) << report;
}

TEST(ThreadNames, OtherThreadsCarryTheirNameInTheKernelToo) {
  std::string kernel, ours;
  auto thread = dornix::base::spawn_named_thread("dornix-keep-awake", dornix::base::kDefaultThreadStack, [&] {
    // The id has to be taken inside the body: gettid() names the calling thread, and its /proc
    // entry lasts only as long as it runs. The test reads both strings after join(), so they need
    // no lock.
    kernel = kernel_name(std::to_string(::gettid()));
    ours = dornix::base::current_thread_name();
  });
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(thread->join());
  EXPECT_EQ(kernel, "dornix-keep-awa");  // the kernel keeps 15 bytes
  EXPECT_EQ(ours, "dornix-keep-awake");
}

}  // namespace
