/*
 * Turns a queue of on/off requests into calls on a sleep inhibitor, with a status line for each
 * request. spawn_keep_awake_worker makes the channel, moves the receiving end and the inhibitor to
 * a new thread and hands back the sending end. keep_awake_loop runs there until the senders are
 * gone. Whether a hold is in force is known only to the guard on the loop's stack, so that state
 * needs no lock.
 */
#include "keep_awake/keep_awake.hpp"
#include "base/log.hpp"

#include <cstdio>
#include <utility>

#include "base/fatal.hpp"

namespace dornix::keep_awake {

std::string_view status_text(KeepAwakeStatus status) {
  switch (status) {
    case KeepAwakeStatus::Idle:
      return "idle";
    case KeepAwakeStatus::Active:
      return "active";
    case KeepAwakeStatus::Unavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumerators.
  return "idle";
}

std::string format_keep_awake_status(KeepAwakeStatus status) {
  std::string line(kStatusPrefix);
  line += status_text(status);
  line += '\n';
  return line;
}

void log_to_stderr(std::string_view line) { base::log_line(line); }

namespace {

// Ends a hold in force when the loop is left, also by unwinding.
class HoldGuard {
 public:
  explicit HoldGuard(platform::SleepInhibitor& inhibitor) : inhibitor_(inhibitor) {}
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;
  ~HoldGuard() { release(); }

  bool holding() const { return holding_; }
  base::Expected<void> take() {
    base::Expected<void> taken = inhibitor_.hold();
    // After a failed hold this stays false, so the next request for a hold tries again and
    // release() does nothing.
    holding_ = taken.has_value();
    return taken;
  }
  void release() {
    if (!holding_) return;
    // Cleared before the call, so the destructor does not release a second time if the inhibitor
    // throws.
    holding_ = false;
    inhibitor_.release();
  }

 private:
  platform::SleepInhibitor& inhibitor_;
  bool holding_ = false;
};

}  // namespace

void keep_awake_loop(RequestReceiver requests, platform::SleepInhibitor& inhibitor, const StatusWriter& write_status,
                     const LogSink& log) {
  HoldGuard hold(inhibitor);
  // This tests whether a request came, not its value: a request of false still enters the loop.
  while (std::optional<bool> request = requests.recv()) {
    KeepAwakeStatus status = KeepAwakeStatus::Idle;
    if (*request) {
      // A repeated request takes no second hold: on, on, off answers active, active, idle with one
      // hold and one release.
      if (hold.holding()) {
        status = KeepAwakeStatus::Active;
      } else if (auto taken = hold.take()) {
        status = KeepAwakeStatus::Active;
      } else {
        std::string line(kHoldFailedPrefix);
        line += taken.error();
        line += '\n';
        // Calling an empty std::function throws, which would end the loop.
        if (log) log(line);
        status = KeepAwakeStatus::Unavailable;
      }
    } else {
      hold.release();
    }
    if (write_status) write_status(format_keep_awake_status(status));
  }
  // Disconnected: the guard releases a hold in force; no line follows.
}

base::Expected<KeepAwakeWorker> spawn_keep_awake_worker(std::unique_ptr<platform::SleepInhibitor> inhibitor,
                                                        StatusWriter write_status, LogSink log) {
  auto [sender, receiver] = make_channel<bool>();
  // std::function needs a copyable body, so the move-only pieces travel behind a shared_ptr.
  struct Parts {
    RequestReceiver receiver;
    std::unique_ptr<platform::SleepInhibitor> inhibitor;
    StatusWriter write_status;
    LogSink log;
  };
  auto parts = std::make_shared<Parts>(
      Parts{std::move(receiver), std::move(inhibitor), std::move(write_status), std::move(log)});
  auto thread = base::spawn_named_thread(std::string(kWorkerThreadName), base::kDefaultThreadStack, [parts] {
    Parts& p = *parts;
    if (!p.inhibitor) return;
    // Moving the receiver into the call closes the receiving end when the loop returns, not when
    // the last copy of the thread body goes.
    keep_awake_loop(std::move(p.receiver), *p.inhibitor, p.write_status, p.log);
  });
  if (!thread) return thread.failure();
  return KeepAwakeWorker{std::move(sender), std::move(*thread)};
}

RequestSender start_keep_awake(std::unique_ptr<platform::SleepInhibitor> inhibitor, StatusWriter write_status) {
  auto worker = spawn_keep_awake_worker(std::move(inhibitor), std::move(write_status));
  if (!worker) base::fatal_error("spawn keep-awake thread", worker.error());
  return std::move(worker->requests);  // the join handle detaches the thread as it goes
}

}  // namespace dornix::keep_awake
