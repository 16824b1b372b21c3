// The keep-awake worker: one status line per request, the hold taken and released on the
// worker's own thread, and the hold ended when the request channel closes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "keep_awake/keep_awake.hpp"
#include "support/stderr_capture.hpp"

namespace {

using namespace std::chrono_literals;
using dornix::keep_awake::format_keep_awake_status;
using dornix::keep_awake::KeepAwakeStatus;
using dornix::keep_awake::make_channel;
using dornix::keep_awake::spawn_keep_awake_worker;
using dornix::keep_awake::start_keep_awake;

constexpr const char* kIdle = "DORNIX_SHELL_KEEP_AWAKE idle\n";
constexpr const char* kActive = "DORNIX_SHELL_KEEP_AWAKE active\n";
constexpr const char* kUnavailable = "DORNIX_SHELL_KEEP_AWAKE unavailable\n";

// What the fake saw; shared with the test because the worker owns the fake itself.
struct InhibitorLog {
  // Guards the log while the worker runs. refusals is the exception: a test fills it before the
  // worker starts, and the worker only reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;         // "hold" / "release"
  std::vector<std::string> thread_names;  // the thread of each call
  std::vector<bool> refusals;             // per hold attempt: refuse it (missing: accept)
  int attempts = 0;
  bool destroyed = false;

  // Returns a copy made under the lock, so a test can compare it at leisure without holding up the
  // worker.
  std::vector<std::string> snapshot() {
    std::lock_guard g(mutex);
    return calls;
  }
};

class FakeInhibitor final : public dornix::platform::SleepInhibitor {
 public:
  explicit FakeInhibitor(std::shared_ptr<InhibitorLog> log) : log_(std::move(log)) {}
  ~FakeInhibitor() override {
    // The log is shared and so outlives the fake. Setting the flag here lets a test without a
    // thread to join wait for the moment the worker lets go of its inhibitor.
    std::lock_guard g(log_->mutex);
    log_->destroyed = true;
    log_->changed.notify_all();
  }
  dornix::base::Expected<void> hold() override {
    std::lock_guard g(log_->mutex);
    // Noted before the refusal is decided, so a refused attempt is in the call list too. That is
    // why "refused, then taken" expects two holds and one release.
    note("hold");
    // The attempts count from 0 and index refusals. With {true} the first attempt is refused, and
    // the second lies past the end of the list and is accepted.
    const std::size_t attempt = static_cast<std::size_t>(log_->attempts++);
    if (attempt < log_->refusals.size() && log_->refusals[attempt]) return dornix::base::Error{"Access denied"};
    held_ = true;
    return {};
  }
  void release() override {
    std::lock_guard g(log_->mutex);
    note("release");
    held_ = false;
  }
  bool held() const override { return held_; }

 private:
  // The caller must already hold the log's mutex. Taking it here as well would lock the same
  // std::mutex twice on one thread.
  void note(const char* call) {
    log_->calls.emplace_back(call);
    log_->thread_names.push_back(dornix::base::current_thread_name());
    log_->changed.notify_all();
  }
  std::shared_ptr<InhibitorLog> log_;
  bool held_ = false;
};

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  // The sink keeps a plain pointer to this recorder, so the recorder has to outlive the worker
  // that writes to it.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard g(mutex);
      lines.emplace_back(line);
      changed.notify_all();
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard g(mutex);
    return lines;
  }
  // Waits for at least n lines, for five seconds at most. With n = 0 it returns at once, which the
  // case without requests relies on.
  bool wait_for_count(std::size_t n) {
    std::unique_lock g(mutex);
    return changed.wait_for(g, 5s, [&] { return lines.size() >= n; });
  }
};

// Joins within a deadline; a thread that does not end is left behind and reported.
bool join_within(dornix::base::JoinHandle& thread, std::chrono::milliseconds deadline, bool* body_returned) {
  // The promise is shared because the joiner may go on after this function has given up and
  // returned; it can then still set its value.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  std::thread joiner([&thread, done] { done->set_value(thread.join()); });
  if (result.wait_for(deadline) != std::future_status::ready) {
    // A std::thread that is still joinable when destroyed ends the program, so on a missed
    // deadline it has to be detached.
    joiner.detach();
    return false;
  }
  joiner.join();
  // join() gives true when the body of the thread returned normally, and false when an exception
  // ended it.
  if (body_returned) *body_returned = result.get();
  return true;
}

TEST(KeepAwakeStatusLine, ExactBytes) {
  const struct {
    KeepAwakeStatus status;
    const char* line;
    std::size_t size;
  } cases[] = {
      {KeepAwakeStatus::Idle, kIdle, 29},
      {KeepAwakeStatus::Active, kActive, 31},
      {KeepAwakeStatus::Unavailable, kUnavailable, 36},
  };
  // The sizes include the line feed. The common part with its blank has 24 bytes, so "idle" gives
  // 24 + 4 + 1 = 29.
  for (const auto& c : cases) {
    EXPECT_EQ(format_keep_awake_status(c.status), c.line);
    EXPECT_EQ(format_keep_awake_status(c.status).size(), c.size);
  }
}

TEST(KeepAwakeChannel, FifoUntilTheLastSenderGoes) {
  auto [sender, receiver] = make_channel<bool>();
  // A copy counts as a sender of its own: the channel stays connected until both have been
  // dropped.
  auto second = sender;
  EXPECT_TRUE(sender.send(true));
  EXPECT_TRUE(second.send(false));
  sender.drop();
  EXPECT_TRUE(second.send(true));  // one sender is still there
  second.drop();
  EXPECT_EQ(receiver.recv(), std::optional<bool>(true));
  EXPECT_EQ(receiver.recv(), std::optional<bool>(false));
  EXPECT_EQ(receiver.recv(), std::optional<bool>(true));
  EXPECT_EQ(receiver.recv(), std::nullopt);  // drained, then disconnected
}

TEST(KeepAwakeChannel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<bool>();
  EXPECT_TRUE(sender.send(true));
  receiver.close();
  EXPECT_FALSE(sender.send(true));
}

TEST(KeepAwakeChannel, BlockedReceiverWakesOnDisconnect) {
  auto [sender, receiver] = make_channel<bool>();
  auto got = std::async(std::launch::async, [r = std::move(receiver)]() mutable { return r.recv(); });
  // Gives the receiver time to block, so that the drop has to wake it. On a slow machine the
  // receiver may come later and find the channel closed already; the result is the same.
  std::this_thread::sleep_for(20ms);
  sender.drop();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), std::nullopt);
}

TEST(KeepAwakeWorker, RequestsGiveOneLineEachAndCloseReleases) {
  // The calls differ from the requests wherever a request changes nothing. "on on off" holds once,
  // answers each request with a line and releases once, and the close adds no second release. A
  // refused hold leaves nothing to release.
  const struct {
    const char* name;
    std::vector<bool> requests;
    std::vector<bool> refusals;
    std::vector<std::string> lines;
    std::vector<std::string> calls;  // the closing of the channel included
    std::size_t log_lines;
  } cases[] = {
      {"on", {true}, {}, {kActive}, {"hold", "release"}, 0},
      {"on on off", {true, true, false}, {}, {kActive, kActive, kIdle}, {"hold", "release"}, 0},
      {"off without a hold", {false}, {}, {kIdle}, {}, 0},
      {"off off", {true, false, false}, {}, {kActive, kIdle, kIdle}, {"hold", "release"}, 0},
      {"on off on", {true, false, true}, {}, {kActive, kIdle, kActive}, {"hold", "release", "hold", "release"}, 0},
      {"refused, then taken", {true, true}, {true}, {kUnavailable, kActive}, {"hold", "hold", "release"}, 1},
      {"refused, then off", {true, false}, {true}, {kUnavailable, kIdle}, {"hold"}, 1},
      {"backend ended while held", {true, false}, {}, {kActive, kIdle}, {"hold", "release"}, 0},
      {"no request at all", {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inhibitor_log = std::make_shared<InhibitorLog>();
    inhibitor_log->refusals = c.refusals;
    Recorder status, diagnostics;
    auto spawned =
        spawn_keep_awake_worker(std::make_unique<FakeInhibitor>(inhibitor_log), status.sink(), diagnostics.sink());
    ASSERT_TRUE(spawned) << spawned.error();
    auto& worker = *spawned;
    for (bool request : c.requests) EXPECT_TRUE(worker.requests.send(request));
    // Each line is awaited before the channel is closed, so the comparison after the join can show
    // that the close itself wrote nothing.
    ASSERT_TRUE(status.wait_for_count(c.lines.size()));
    EXPECT_EQ(status.snapshot(), c.lines);
    worker.requests.drop();
    bool returned = false;
    ASSERT_TRUE(join_within(worker.thread, 5000ms, &returned));
    EXPECT_TRUE(returned);
    EXPECT_EQ(status.snapshot(), c.lines) << "the close wrote a line";
    // Read after the join, so the worker can add no more calls; the release made by the close is
    // already in the list.
    EXPECT_EQ(inhibitor_log->snapshot(), c.calls);
    EXPECT_TRUE(inhibitor_log->destroyed);
    for (const auto& name : inhibitor_log->thread_names) EXPECT_EQ(name, "dornix-keep-awake");
    const auto logged = diagnostics.snapshot();
    ASSERT_EQ(logged.size(), c.log_lines);
    for (const auto& line : logged) {
      EXPECT_EQ(line, "[keep-awake] could not hold the lock: system: Access denied\n");
    }
  }
}

TEST(KeepAwakeWorker, RefusalIsReportedOnStandardErrorByDefault) {
  // The capture starts before the worker, which is given no diagnostics sink here and so writes
  // its report to standard error.
  dornix::test::StderrCapture capture;

  auto inhibitor_log = std::make_shared<InhibitorLog>();
  inhibitor_log->refusals = {true};
  Recorder status;
  auto spawned = spawn_keep_awake_worker(std::make_unique<FakeInhibitor>(inhibitor_log), status.sink());
  ASSERT_TRUE(spawned) << spawned.error();
  auto& worker = *spawned;
  worker.requests.send(true);
  // The outcomes are kept in variables and asserted only after the capture has ended, so a failed
  // assertion cannot leave the test while standard error is still redirected.
  const bool written = status.wait_for_count(1);
  worker.requests.drop();
  const bool joined = join_within(worker.thread, 5000ms, nullptr);

  const std::string captured = capture.finish();

  ASSERT_TRUE(written);
  ASSERT_TRUE(joined);
  EXPECT_EQ(status.snapshot(), std::vector<std::string>{kUnavailable});
  EXPECT_EQ(captured, "[keep-awake] could not hold the lock: system: Access denied\n");
}

TEST(KeepAwakeWorker, UnwindingWriterStillReleasesTheHold) {
  auto inhibitor_log = std::make_shared<InhibitorLog>();
  int writes = 0;
  // The writer throws at the first status line, when the hold is already taken. The release must
  // then come from the unwinding of the worker, since no further request and no close is there to
  // cause it.
  auto spawned = spawn_keep_awake_worker(
      std::make_unique<FakeInhibitor>(inhibitor_log),
      [&writes](std::string_view) {
        ++writes;
        throw std::runtime_error("writer failed");
      },
      [](std::string_view) {});
  ASSERT_TRUE(spawned) << spawned.error();
  auto& worker = *spawned;
  worker.requests.send(true);
  // Starts as true, so the check below passes only if the join really reported a failed body.
  bool returned = true;
  ASSERT_TRUE(join_within(worker.thread, 5000ms, &returned));
  EXPECT_FALSE(returned) << "the failure should have ended the thread";
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(inhibitor_log->snapshot(), (std::vector<std::string>{"hold", "release"}));
  EXPECT_FALSE(worker.requests.send(true)) << "the receiving end should be gone with the thread";
}

TEST(KeepAwakeWorker, DetachedStartAnswersAndEndsOnClose) {
  auto inhibitor_log = std::make_shared<InhibitorLog>();
  auto status = std::make_shared<Recorder>();
  // This start gives back only the sender. With no thread to join, the test follows the worker
  // through the status lines and the destroyed flag.
  auto sender = start_keep_awake(std::make_unique<FakeInhibitor>(inhibitor_log), status->sink());
  sender.send(true);
  sender.send(false);
  ASSERT_TRUE(status->wait_for_count(2));
  EXPECT_EQ(status->snapshot(), (std::vector<std::string>{kActive, kIdle}));
  // Leaves a hold in place when the sender is dropped, so the last "release" in the list can only
  // come from the close.
  sender.send(true);
  ASSERT_TRUE(status->wait_for_count(3));
  sender.drop();
  std::unique_lock g(inhibitor_log->mutex);
  ASSERT_TRUE(inhibitor_log->changed.wait_for(g, 5s, [&] { return inhibitor_log->destroyed; }));
  EXPECT_EQ(inhibitor_log->calls, (std::vector<std::string>{"hold", "release", "hold", "release"}));
}

}  // namespace
