#pragma once
// What the per-system halves of the child-process facility share: the event queue, the line
// splitter, the command checks and the environment merge.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace dornix::platform {

struct ChildEvents::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ChildEvent> items;
  bool closed = false;
  bool receiver_gone = false;

  void push(ChildEvent event) {
    std::lock_guard lock(mutex);
    if (receiver_gone || closed) return;
    items.push_back(std::move(event));
    ready.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    ready.notify_all();
  }
};

namespace process_detail {

// A line longer than this is handed over in pieces, so a child that never ends its line cannot
// grow the shell without bound.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Cuts one output stream into lines.
class LineSplitter {
 public:
  LineSplitter(ChildEvent::Kind kind, std::shared_ptr<ChildEvents::Queue> queue)
      : kind_(kind), queue_(std::move(queue)) {}

  void feed(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* end = data + size;
    while (data < end) {
      const std::uint8_t* lf = std::find(data, end, std::uint8_t{'\n'});
      std::size_t room = kMaxLineBytes - pending_.size();
      std::size_t take = std::min(static_cast<std::size_t>(lf - data), room);
      pending_.insert(pending_.end(), data, data + take);
      data += take;
      if (data < end && *data == '\n') {
        ++data;
        deliver();
      } else if (pending_.size() >= kMaxLineBytes) {
        deliver();
      }
    }
  }
  // The end of the stream: a last line without its line feed still counts.
  void finish() {
    if (!pending_.empty()) deliver();
  }

 private:
  void deliver() {
    ChildEvent event;
    event.kind = kind_;
    event.line = std::move(pending_);
    pending_.clear();
    queue_->push(std::move(event));
  }

  ChildEvent::Kind kind_;
  std::shared_ptr<ChildEvents::Queue> queue_;
  std::vector<std::uint8_t> pending_;
};

inline ChildEvent error_event(std::string text) {
  ChildEvent event;
  event.kind = ChildEvent::Kind::Error;
  event.error = std::move(text);
  return event;
}

// Throws ProcessError for a command that cannot be started as asked: an empty program, a NUL
// byte in the program, an argument or the environment, a variable name that is empty or holds "=".
void check_command(const Command& command);

// The child's environment: `inherited` ("NAME=VALUE" entries) with `extra` applied in order; a
// name already there is replaced. Windows compares names without regard to case.
std::vector<std::string> merge_environment(std::vector<std::string> inherited,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           bool names_ignore_case);

// A fresh value for kProcessTreeVariable.
std::string process_tree_token();

}  // namespace process_detail

// Builds the public objects around what a spawn made (a friend of both). `events` is
// defined with the queue, `handle` beside each system's Impl.
struct SpawnAccess {
  static ChildEvents events(std::shared_ptr<ChildEvents::Queue> queue);
  static ChildHandle handle(std::unique_ptr<ChildHandle::Impl> impl);
};

}  // namespace dornix::platform
