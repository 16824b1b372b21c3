#pragma once
// The keep-awake worker: a thread of its own that owns the system's sleep inhibition,
// takes on/off requests from the backend output reader and answers each request with one
// status line on the backend's standard input.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/thread.hpp"
#include "keep_awake/channel.hpp"
#include "platform/sleep_inhibitor.hpp"

namespace dornix::keep_awake {

enum class KeepAwakeStatus { Idle, Active, Unavailable };

inline constexpr std::string_view kStatusPrefix = "DORNIX_SHELL_KEEP_AWAKE ";
inline constexpr std::string_view kWorkerThreadName = "dornix-keep-awake";
inline constexpr std::string_view kHoldFailedPrefix = "[keep-awake] could not hold the lock: system: ";
// What the hold says to the system about itself.
inline constexpr std::string_view kHoldAppName = "Dornix";
inline constexpr std::string_view kHoldReason = "Dornix remote access is active";

std::string_view status_text(KeepAwakeStatus status);
// The whole status line, line feed included: "DORNIX_SHELL_KEEP_AWAKE idle\n" and so on.
std::string format_keep_awake_status(KeepAwakeStatus status);

// true asks for the hold, false for its release.
using RequestSender = Sender<bool>;
using RequestReceiver = Receiver<bool>;

// Writes one status line to the backend; its failures are its own business (dropped).
using StatusWriter = std::function<void(std::string_view line)>;
// Receives whole diagnostic lines (line feed included). The default writes to stderr.
using LogSink = std::function<void(std::string_view line)>;
void log_to_stderr(std::string_view line);

// The worker's body: one status line per request, in order; returns when every sender is
// gone, releasing a hold in force without a line. A hold in force is also released when
// the loop is left by an exception.
void keep_awake_loop(RequestReceiver requests, platform::SleepInhibitor& inhibitor, const StatusWriter& write_status,
                     const LogSink& log = log_to_stderr);

struct KeepAwakeWorker {
  RequestSender requests;
  base::JoinHandle thread;
};
// Starts the worker thread (named "dornix-keep-awake", default stack), which owns the
// inhibitor from then on. An error with the system's text when the thread cannot be created.
base::Expected<KeepAwakeWorker> spawn_keep_awake_worker(std::unique_ptr<platform::SleepInhibitor> inhibitor,
                                                        StatusWriter write_status, LogSink log = log_to_stderr);

// The start-up form: the worker runs detached; a thread that cannot be created is fatal
// ("spawn keep-awake thread: " and the system's error). Returns the only sending end.
RequestSender start_keep_awake(std::unique_ptr<platform::SleepInhibitor> inhibitor, StatusWriter write_status);

}  // namespace dornix::keep_awake
