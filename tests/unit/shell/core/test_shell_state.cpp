// Managed state kept per type, the fatal text of a missing one, and the broken mark of a lock
// whose holder failed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "shell/core/app.hpp"
#include "shell/headless/headless.hpp"
#include "support/fixtures.hpp"

namespace dornix::voice {
struct VoiceState {
  base::BrokenMutex<int> activation{0};
  bool wayland = false;
};
// Empty on purpose: it is used only as a name, to see how a template with a template argument is
// spelled.
template <class T>
struct Slot {};
}  // namespace dornix::voice

namespace dornix::app {
struct SidecarHandle {
  int child = 0;
};
}  // namespace dornix::app

using namespace dornix;
using namespace dornix::shell;
using namespace std::chrono_literals;

namespace {

// Turns a failed build into an exception carrying the build's error text, so no test goes on to
// dereference an empty result.
App built_app() {
  AppBuilder b(std::make_unique<HeadlessWindowSystem>());
  auto app = b.build_app(test_context());
  if (!app) throw std::runtime_error(app.error());
  return std::move(*app);
}

TEST(ShellTypeName, IsTheFullQualifiedName) {
  EXPECT_EQ(type_name<voice::VoiceState>(), "dornix::voice::VoiceState");
  EXPECT_EQ(type_name<dornix::app::SidecarHandle>(), "dornix::app::SidecarHandle");
  // The argument inside the angle brackets must be fully qualified too, not just the outer name.
  EXPECT_EQ(type_name<voice::Slot<voice::VoiceState>>(), "dornix::voice::Slot<dornix::voice::VoiceState>");
  EXPECT_EQ(type_name<int>(), "int");
}

TEST(ShellManagedState, KeptOncePerTypeAndFoundFromAnyThread) {
  App app = built_app();
  AppHandle h = app.handle();
  EXPECT_EQ(h.try_state<voice::VoiceState>(), nullptr);
  ASSERT_TRUE(h.manage<voice::VoiceState>());
  EXPECT_FALSE(h.manage<voice::VoiceState>()) << "a second registration is refused";
  ASSERT_TRUE(h.manage<dornix::app::SidecarHandle>(dornix::app::SidecarHandle{42}));

  // Taken after the refused second manage(). The checks below compare addresses, so a copy handed
  // out by any of the lookups would fail them.
  voice::VoiceState* kept = h.try_state<voice::VoiceState>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(&h.state<voice::VoiceState>(), kept);
  // std::launch::async forces a separate thread; with the default policy the lookup could run
  // inside get(), on this thread.
  auto from_thread = std::async(std::launch::async, [h] { return &h.state<voice::VoiceState>(); });
  EXPECT_EQ(from_thread.get(), kept);
  EXPECT_EQ(h.state<dornix::app::SidecarHandle>().child, 42);
}

TEST(ShellManagedState, MissingStateIsFatalWithTheFullTypeName) {
  App app = built_app();
  AppHandle h = app.handle();
  try {
    h.state<voice::VoiceState>();
    FAIL() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(e.what(), "state() called before manage() for dornix::voice::VoiceState");
  }
}

TEST(ShellManagedState, InATaskTheFatalErrorEndsThatTaskOnly) {
  App app = built_app();
  AppHandle h = app.handle();
  testing::internal::CaptureStderr();
  // Shared with the task, so the promise outlives this body if the wait below times out and the
  // test returns early.
  auto after = std::make_shared<std::promise<bool>>();
  auto future = after->get_future();
  h.spawn([h] { h.state<dornix::app::SidecarHandle>(); });
  // Gives the first task time to fail before the second is queued.
  std::this_thread::sleep_for(50ms);
  // Its answer shows two things: tasks still run after one ended fatally, and the failed state()
  // left nothing registered.
  h.spawn([h, after] { after->set_value(h.try_state<dornix::app::SidecarHandle>() == nullptr); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("state() called before manage() for dornix::app::SidecarHandle"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------

TEST(ShellBrokenMutex, AHolderThatUnwindsMarksItBrokenForGood) {
  base::BrokenMutex<std::vector<int>> lock;
  {
    auto g = lock.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  EXPECT_FALSE(lock.is_broken()) << "a normal release leaves it whole";

  try {
    // The guard lives inside the try block, so the exception destroys it on the way to the catch;
    // that release during unwinding sets the mark.
    auto g = lock.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(2);
    base::fatal("holder failed");
  } catch (const base::FatalError&) {}
  EXPECT_TRUE(lock.is_broken());
  EXPECT_FALSE(lock.lock()) << "a later holder is told and skips";
  EXPECT_FALSE(lock.lock()) << "the mark stays";
}

TEST(ShellBrokenMutex, AnUnwindingThatStartedBeforeTheLockDoesNotCount) {
  // A guard taken inside a destructor that runs during unwinding must not mark the lock.
  base::BrokenMutex<int> lock;
  // Its destructor runs with the runtime_error already in flight, both when the guard is taken and
  // when it is released. A guard that asked only whether an exception is active at release would
  // mark the lock here.
  struct TakesLockOnUnwind {
    base::BrokenMutex<int>& l;
    ~TakesLockOnUnwind() {
      auto g = l.lock();
      if (g) **g = 1;
    }
  };
  try {
    TakesLockOnUnwind t{lock};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {}
  EXPECT_FALSE(lock.is_broken());
  auto g = lock.lock();
  ASSERT_TRUE(g);
  // The 1 shows that the destructor really got the lock, so the check for an unbroken lock was not
  // passed by skipping it.
  EXPECT_EQ(**g, 1);
}

TEST(ShellBrokenMutex, ATaskDyingWhileHoldingItLeavesItBroken) {
  App app = built_app();
  AppHandle h = app.handle();
  ASSERT_TRUE(h.manage<voice::VoiceState>());
  testing::internal::CaptureStderr();
  auto held = std::make_shared<std::promise<void>>();
  auto future = held->get_future();
  h.spawn([h, held] {
    // Declared before the guard, so destroyed after it: once the future is ready, the lock has
    // been released and marked. A plain set_value() at the end would never run, because the
    // state() call throws.
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    } signal{held};
    auto g = h.state<voice::VoiceState>().activation.lock();
    h.state<dornix::app::SidecarHandle>();  // fatal while the lock is held
  });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The signal fires while the task is still unwinding; the pause leaves time for its fatal text
  // to land in the capture.
  std::this_thread::sleep_for(20ms);
  (void)testing::internal::GetCapturedStderr();
  auto& activation = h.state<voice::VoiceState>().activation;
  EXPECT_TRUE(activation.is_broken());
  EXPECT_FALSE(activation.lock());
}

}  // namespace
