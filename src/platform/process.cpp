/*
 * Holds the part of child handling that does not depend on the system: locating shipped programs,
 * checking a command, merging environments, and the receiving and controlling ends of a child.
 * spawn_command checks the command first and then leaves the start to
 * process_detail::start_checked. Events reach the caller through a queue shared by ChildEvents and
 * its producer, guarded by the queue's mutex. ChildHandle forwards to its Impl, and both classes
 * accept calls when they hold nothing, as after a move.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/random.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_internal.hpp"

namespace dornix::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpawnFailed = "failed to spawn";

}  // namespace

base::Expected<fs::path> sidecar_path_for(const fs::path& exe_path, std::string_view name) {
  // The root "/" counts as having a parent, namely itself, so the second test is needed to refuse
  // it.
  if (!exe_path.has_parent_path() || exe_path.parent_path() == exe_path) {
    return base::Error{"failed to determine the folder of the executable " + exe_path.string()};
  }
  fs::path folder = exe_path.parent_path();
  // For "/x/deps/app" and the name "tool" the result is "/x/tool". A bare relative "deps" has no
  // parent to go to and is kept.
  if (folder.filename() == "deps" && folder.has_parent_path()) folder = folder.parent_path();
  fs::path program = folder / fs::path(std::string(name));
  // The suffix is added, not swapped in for an extension: with ".exe", "tool.v2" becomes
  // "tool.v2.exe".
  if (!kProgramSuffix.empty() && program.extension() != kProgramSuffix) program += std::string(kProgramSuffix);
  return program;
}

base::Expected<Command> sidecar_command(std::string_view name) {
  auto program = sidecar_program_path(name);
  if (!program) return program.failure();
  Command command;
  command.program = std::move(*program);
  command.creation_flags = kCreateNoWindow;
  command.contain_tree = true;
  return command;
}

// ---------------------------------------------------------------------------------------------
// Event queue

ChildEvents SpawnAccess::events(std::shared_ptr<ChildEvents::Queue> queue) {
  ChildEvents events;
  events.queue_ = std::move(queue);
  return events;
}

// The queue starts closed and empty, so recv on an object without a child returns at once instead
// of waiting forever.
ChildEvents::ChildEvents() : queue_(std::make_shared<Queue>()) { queue_->closed = true; }
// The source is left with a null queue, which the other methods must test for; they treat it as an
// ended stream.
ChildEvents::ChildEvents(ChildEvents&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)) {}
ChildEvents& ChildEvents::operator=(ChildEvents&& o) noexcept {
  if (this != &o) {
    // The old queue has to learn that its receiver is gone before it is let go, just as in the
    // destructor. The self-move test keeps a live stream from being cut off here.
    if (queue_) queue_->drop_receiver();
    queue_ = std::exchange(o.queue_, nullptr);
  }
  return *this;
}
ChildEvents::~ChildEvents() {
  if (queue_) queue_->drop_receiver();
}

std::optional<ChildEvent> ChildEvents::recv() {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->items.empty() || queue_->closed; });
  // Events queued before the close are still handed out; only a queue that is both closed and
  // empty ends the stream.
  if (queue_->items.empty()) return std::nullopt;
  return queue_->pop();
}

std::optional<ChildEvent> ChildEvents::recv_for(std::chrono::milliseconds timeout) {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  // The condition is tested again after every wakeup, so a spurious one does not cut the wait
  // short.
  queue_->ready.wait_for(lock, timeout, [&] { return !queue_->items.empty() || queue_->closed; });
  if (queue_->items.empty()) return std::nullopt;
  return queue_->pop();
}

bool ChildEvents::closed() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mutex);
  // A closed queue that still holds events reports false, so a caller looping until this is true
  // misses none of them.
  return queue_->closed && queue_->items.empty();
}

// ---------------------------------------------------------------------------------------------
// Handle

ChildHandle SpawnAccess::handle(std::unique_ptr<ChildHandle::Impl> impl) {
  ChildHandle handle;
  handle.impl_ = std::move(impl);
  return handle;
}

// Defaulted here because destroying or replacing a unique_ptr needs the complete Impl, which the
// header only declares.
ChildHandle::ChildHandle() = default;
ChildHandle::ChildHandle(ChildHandle&&) noexcept = default;
ChildHandle& ChildHandle::operator=(ChildHandle&&) noexcept = default;
ChildHandle::~ChildHandle() = default;

// 0 stands for a handle without a child.
std::uint32_t ChildHandle::pid() const { return impl_ ? impl_->pid : 0; }

bool ChildHandle::write_stdin(std::span<const std::uint8_t> bytes) {
  if (!impl_ || impl_->spent.load()) return false;
  // No deadline: this call may wait as long as the pipe stays full.
  return impl_->write_stdin(bytes, std::nullopt);
}

bool ChildHandle::write_stdin(std::string_view text) {
  return write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool ChildHandle::write_stdin_for(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  if (!impl_ || impl_->spent.load()) return false;
  // The limit becomes a point on the steady clock, which changes to the wall clock do not move.
  return impl_->write_stdin(bytes, std::chrono::steady_clock::now() + timeout);
}

void ChildHandle::close_stdin() {
  if (impl_) impl_->close_stdin();
}

bool ChildHandle::kill() { return impl_ && impl_->kill(); }

ChildIdentity ChildHandle::identity() const {
  if (impl_) return impl_->identity();
  return {};
}

namespace process_detail {

base::Expected<void> check_command(const Command& command) {
  // C strings end at their first NUL, so a text holding one would reach the system cut short.
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  const std::string program = command.program.string();
  if (program.empty() || has_nul(program)) return base::Error{std::string(kSpawnFailed) + ": invalid program path"};
  for (const std::string& arg : command.args) {
    if (has_nul(arg)) return spawn_failure(program, std::string("an argument holds a NUL byte"));
  }
  for (const auto& [name, value] : command.env) {
    // A name with "=" would set a different variable than the one asked for.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return spawn_failure(program, "invalid environment variable name \"" + name + "\"");
    }
  }
  return {};
}

base::Error spawn_failure(std::string_view program, base::Error reason) {
  reason.message = std::string(kSpawnFailed) + " " + std::string(program) + ": " + reason.message;
  return reason;
}

std::vector<std::string> merge_environment(std::vector<std::string> entries,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           bool names_ignore_case) {
  auto same = [names_ignore_case](std::string_view a, std::string_view b) {
    if (!names_ignore_case) return a == b;
    // The sizes are compared first because std::equal reads b for the whole length of a. The casts
    // matter as well: std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // On Windows a leading "=" belongs to the name ("=C:=C:\\dir").
  auto name_of = [](const std::string& entry) {
    // The search starts at index 1, so "=C:=C:\\dir" gives "=C:" and "A=1" gives "A". An entry
    // without a further "=" is a name as a whole.
    return std::string_view(entry).substr(0, entry.find('=', entry.empty() ? 0 : 1));
  };
  // Each pair sees the result of those before it, so A=1 followed by A=2 in extra leaves the entry
  // A=2.
  for (const auto& [name, value] : extra) {
    std::string entry = name + "=" + value;
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const std::string& e) { return same(name_of(e), name); });
    if (it != entries.end()) {
      *it = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::string process_tree_token() { return base::random_hex(12); }

}  // namespace process_detail

base::Expected<SpawnedChild> spawn_command(Command command) {
  ignore_sigpipe();
  // Errors from the check already carry the "failed to spawn" text and go back unchanged; only a
  // failed start gets it added below.
  if (auto checked = process_detail::check_command(command); !checked) return checked.failure();
  auto spawned = process_detail::start_checked(command);
  if (!spawned) return process_detail::spawn_failure(path_bytes(command.program), spawned.failure());
  return spawned;
}

}  // namespace dornix::platform
