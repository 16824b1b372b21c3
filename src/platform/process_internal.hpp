#pragma once
// What the per-system halves of the child-process facility share: the event queue, the line
// splitter, the command checks and the environment merge.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output_lines.hpp"
#include "platform/process.hpp"

namespace dornix::platform {

// The queue between a child's pipe readers and its receiver holds at most this much; a line
// longer than the byte bound still passes when the queue is empty.
inline constexpr std::size_t kMaxQueuedEvents = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

struct ChildEvents::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<ChildEvent> items;
  std::size_t bytes = 0;
  bool closed = false;
  bool receiver_gone = false;

  // Waits while the queue is full, so the pipes behind it fill and the child waits in turn.
  void push(ChildEvent event) {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] {
      return receiver_gone || items.empty() ||
             (items.size() < kMaxQueuedEvents && bytes + event.line.size() <= kMaxQueuedBytes);
    });
    if (receiver_gone || closed) return;
    bytes += event.line.size();
    items.push_back(std::move(event));
    ready.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    ready.notify_all();
  }
  // Called with the mutex held, the queue not empty.
  ChildEvent pop() {
    ChildEvent event = std::move(items.front());
    items.pop_front();
    bytes -= event.line.size();
    room.notify_one();
    return event;
  }
  void drop_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    items.clear();
    bytes = 0;
    room.notify_all();
  }
};

// What a handle holds of its child. Each system's spawn makes its own kind; the handle's
// checks and its stdin calls are the same on both (process.cpp).
struct ChildHandle::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  // Writes every byte to the child's standard input, by `deadline` when there is one.
  virtual bool write_stdin(std::span<const std::uint8_t> bytes,
                           std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Closes standard input, waking a writer that waits.
  virtual void close_stdin() = 0;
  // Ends the child, marks the handle spent and closes standard input (ChildHandle::kill).
  virtual bool kill() = 0;
  virtual ChildIdentity identity() const = 0;

  std::uint32_t pid = 0;
  std::atomic<bool> spent{false};
};

namespace process_detail {

// Cuts one output stream into line events (see OutputLines for the bound on a line).
class LineSplitter {
 public:
  LineSplitter(ChildEvent::Kind kind, std::shared_ptr<ChildEvents::Queue> queue)
      : lines_([kind, queue](std::vector<std::uint8_t> line) {
          ChildEvent event;
          event.kind = kind;
          event.line = std::move(line);
          queue->push(std::move(event));
        }) {}

  void feed(const std::uint8_t* data, std::size_t size) { lines_.feed(data, size); }
  void finish() { lines_.finish(); }

 private:
  OutputLines lines_;
};

inline ChildEvent error_event(std::string text) {
  ChildEvent event;
  event.kind = ChildEvent::Kind::Error;
  event.error = std::move(text);
  return event;
}

// An error for a command that cannot be started as asked: an empty program, a NUL byte in the
// program, an argument or the environment, a variable name that is empty or holds "=".
base::Expected<void> check_command(const Command& command);

// The reason with "failed to spawn PROGRAM: " in front: how a spawn of `program` fails.
base::Error spawn_failure(std::string_view program, base::Error reason);

// Each system's start of a command that passed check_command; the error is the reason alone,
// spawn_command puts the program in front.
base::Expected<SpawnedChild> start_checked(const Command& command);

// The child's environment: `inherited` ("NAME=VALUE" entries) with `extra` applied in order; a
// name already there is replaced. Windows compares names without regard to case.
std::vector<std::string> merge_environment(std::vector<std::string> inherited,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           bool names_ignore_case);

// A fresh random token: a child's identity beside its process id, and part of its pipes' names.
std::string process_tree_token();

}  // namespace process_detail

// Builds the public objects around what a spawn made (a friend of both). `events` is
// defined with the queue, `handle` beside each system's Impl.
struct SpawnAccess {
  static ChildEvents events(std::shared_ptr<ChildEvents::Queue> queue);
  static ChildHandle handle(std::unique_ptr<ChildHandle::Impl> impl);
};

}  // namespace dornix::platform
