/*
 * Starts child processes on three pipes and turns their output and their end into a queue of
 * events, once for Linux and once for Windows. spawn_command() returns two halves: a ChildEvents
 * that receives, and a ChildHandle that writes to standard input, kills and identifies. Reader
 * threads cut the output into lines with LineSplitter, push these and one Terminated event, and
 * close the queue last. The halves live independently: without a receiver pushes are dropped while
 * the pipes are still drained, and dropping the handle closes the child's input without killing
 * the child.
 */
#include "shell/core/process.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "shell/core/process_tree.hpp"
#include "shell/core/thread.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>

#include "shell/core/pidfd.hpp"
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace dornix::shell {

namespace fs = std::filesystem;

namespace {

// A line longer than this is handed over in pieces, so a child that never ends its line cannot
// grow the shell without bound.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

}  // namespace

// Gives the system's wording with the number after it, on Linux for instance "No such file or
// directory (os error 2)". The number stays useful where the wording is translated or missing.
std::string os_error_text(int error_number) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(error_number), 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    // The first conversion only measures the UTF-8 length; the second fills the string. System
    // messages end in a line break, which is trimmed so that the number can follow on the same
    // line.
    int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back())) text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "unknown error";
#else
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  std::string text = strerror_r(error_number, buffer, sizeof buffer);
#endif
  return text + " (os error " + std::to_string(error_number) + ")";
}

std::optional<fs::path> current_exe_path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A result that fills the buffer means the path was cut off, so only a length below the size
    // is accepted. Otherwise the buffer doubles, from 260 to 520 characters and on, and the call
    // is repeated.
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
#endif
}

fs::path sidecar_path_for(const fs::path& exe_path, std::string_view name) {
  // A bare file name has no parent, and the root is its own parent; neither names a folder to look
  // in.
  if (!exe_path.has_parent_path() || exe_path.parent_path() == exe_path) {
    throw ProcessError("failed to determine the folder of the executable " + exe_path.string());
  }
  fs::path folder = exe_path.parent_path();
  // An executable in a folder called "deps" finds its sidecars one level up: /work/out/deps/shell
  // looks for /work/out/NAME.
  if (folder.filename() == "deps" && folder.has_parent_path()) folder = folder.parent_path();
  fs::path program = folder / fs::path(std::string(name));
#ifdef _WIN32
  // The suffix is appended instead of replacing an extension, so "tool-1.2" becomes "tool-1.2.exe"
  // and keeps its ".2".
  if (program.extension() != ".exe") program += ".exe";
#endif
  return program;
}

fs::path sidecar_program_path(std::string_view name) {
  std::optional<fs::path> exe = current_exe_path();
  if (!exe) {
#ifdef _WIN32
    throw ProcessError("failed to read the path of the executable: " +
                       os_error_text(static_cast<int>(GetLastError())));
#else
    // current_exe_path() drops the error code, so the link is read once more to learn the reason
    // for the message.
    std::error_code ec;
    (void)fs::read_symlink("/proc/self/exe", ec);
    throw ProcessError("failed to read the path of the executable: " + os_error_text(ec.value()));
#endif
  }
  return sidecar_path_for(*exe, name);
}

Command new_sidecar_command(std::string_view name) {
  Command command;
  command.program = sidecar_program_path(name);
  // Only the Windows spawn_command() reads these flags; on Linux they have no effect.
  command.creation_flags = kCreateNoWindow;
  return command;
}

// ---------------------------------------------------------------------------------------------
// Event queue

struct ChildEvents::Queue {
  // Guards every field below. Reader threads push and close while the receiver waits on `ready`.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ChildEvent> items;
  bool closed = false;
  bool receiver_gone = false;

  void push(ChildEvent event) {
    std::lock_guard lock(mutex);
    // Events for a departed receiver are dropped, not kept, so a reader can go on emptying the
    // pipes without the queue growing.
    if (receiver_gone || closed) return;
    items.push_back(std::move(event));
    ready.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex);
    // Items already queued stay and can still be received; closing only promises that no more will
    // follow. All waiters wake so that each can see the end.
    closed = true;
    ready.notify_all();
  }
};

// A default object starts closed, so recv() on it returns at once instead of waiting for a
// producer that does not exist.
ChildEvents::ChildEvents() : queue_(std::make_shared<Queue>()) { queue_->closed = true; }
ChildEvents::ChildEvents(ChildEvents&& o) noexcept : queue_(std::exchange(o.queue_, nullptr)) {}
ChildEvents& ChildEvents::operator=(ChildEvents&& o) noexcept {
  if (this != &o) {
    if (queue_) {
      // The lock ends with this block, before the exchange below may drop the last reference and
      // destroy the mutex with its queue.
      std::lock_guard lock(queue_->mutex);
      queue_->receiver_gone = true;
      queue_->items.clear();
    }
    queue_ = std::exchange(o.queue_, nullptr);
  }
  return *this;
}
ChildEvents::~ChildEvents() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // Tells a reader that is still running to discard what it pushes from now on. The lock is
  // released at the end of the body, before the member queue_ lets go of the mutex.
  queue_->receiver_gone = true;
  queue_->items.clear();
}

// Blocks until an event is there or the queue is closed. Queued events come out before the end is
// reported, so an empty result here means that no event will ever follow.
std::optional<ChildEvent> ChildEvents::recv() {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->items.empty() || queue_->closed; });
  if (queue_->items.empty()) return std::nullopt;
  ChildEvent event = std::move(queue_->items.front());
  queue_->items.pop_front();
  return event;
}

// As recv(), but an empty result may also mean that the time ran out; closed() tells the two
// apart.
std::optional<ChildEvent> ChildEvents::recv_for(std::chrono::milliseconds timeout) {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait_for(lock, timeout, [&] { return !queue_->items.empty() || queue_->closed; });
  if (queue_->items.empty()) return std::nullopt;
  ChildEvent event = std::move(queue_->items.front());
  queue_->items.pop_front();
  return event;
}

bool ChildEvents::closed() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mutex);
  // Both conditions count: a closed queue that still holds events is not finished for the
  // receiver.
  return queue_->closed && queue_->items.empty();
}

namespace {

// Cuts one output stream into lines.
class LineSplitter {
 public:
  LineSplitter(ChildEvent::Kind kind, std::shared_ptr<ChildEvents::Queue> queue)
      : kind_(kind), queue_(std::move(queue)) {}

  // Adds bytes to the unfinished line and delivers at each line feed, which is itself left out.
  // Feeding "ab\ncd" delivers "ab" and keeps "cd" for the next call. An empty line is delivered as
  // an event with no bytes, and a carriage return stays in the line.
  void feed(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* end = data + size;
    while (data < end) {
      const std::uint8_t* lf = std::find(data, end, std::uint8_t{'\n'});
      // Never zero: a full pending_ is delivered before the loop comes round again, so each pass
      // makes progress. A line of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB.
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
    // A moved-from vector has no guaranteed content, so it is cleared before the next line starts.
    pending_.clear();
    queue_->push(std::move(event));
  }

  ChildEvent::Kind kind_;
  std::shared_ptr<ChildEvents::Queue> queue_;
  std::vector<std::uint8_t> pending_;
};

ChildEvent error_event(std::string text) {
  ChildEvent event;
  event.kind = ChildEvent::Kind::Error;
  event.error = std::move(text);
  return event;
}

}  // namespace

#ifndef _WIN32
// =============================================================================================
// Linux

namespace {


// Resetting to -1 makes a repeated close harmless. The cleanup paths rely on that, since a reused
// number could belong to someone else by then.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The old flags are read first because F_SETFL replaces the whole set of status flags.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps pipe ends clear of 0, 1 and 2, where a dup2 onto itself in the child would keep the
// close-on-exec mark and lose the descriptor.
int above_std_fds(int fd) {
  if (fd > 2) return fd;
  // Picks the lowest free descriptor from 3 upwards. The old one is closed either way, so a failed
  // copy leaves -1 and nothing to clean up.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Close-on-exec is set as the pipe is created, so a child started by another thread at that moment
// cannot inherit an end. A stray copy of a write end would keep the reader from ever seeing the
// end of the output.
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_std_fds(fds[0]);
  fds[1] = above_std_fds(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

// Makes the token that marks one child's process tree through its environment: 12 bytes written as
// 24 hexadecimal digits.
std::string random_token() {
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted, hence the loop with its
    // running offset.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No random source: the pid and the clock are still unique within this machine's run.
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto p = static_cast<std::uint64_t>(::getpid());
    std::memcpy(bytes, &t, 8);
    std::memcpy(bytes + 8, &p, 4);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // The high four bits come first, so the byte 0x3a is written as "3a".
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

// The child's environment: the shell's own with `extra` applied in order.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  // An entry without "=" counts as a name as a whole, since substr accepts npos as its length.
  auto name_of = [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); };
  for (const auto& [name, value] : extra) {
    std::string entry = name + "=" + value;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) { return name_of(e) == name; });
    // An existing entry is overwritten in place, so for a repeated name in `extra` the last value
    // wins: A=1 followed by A=2 leaves A=2 alone.
    if (it != entries.end()) {
      *it = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// Refuses what the C interface would silently change: argv and environment strings end at the
// first NUL, so anything after it would be lost.
void check_command(const Command& command) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  const std::string program = command.program.string();
  if (program.empty() || has_nul(program)) throw ProcessError("failed to spawn: invalid program path");
  for (const std::string& arg : command.args) {
    if (has_nul(arg)) throw ProcessError("failed to spawn " + program + ": an argument holds a NUL byte");
  }
  for (const auto& [name, value] : command.env) {
    // A name with "=" would set a different variable than the one asked for.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      throw ProcessError("failed to spawn " + program + ": invalid environment variable name \"" + name + "\"");
    }
  }
}

// The write end of the child's standard input. One writer at a time; close() from any thread
// wakes a writer that waits for room in the pipe and then closes the descriptor once it left.
class StdinPipe {
 public:
  StdinPipe(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~StdinPipe() { close(); }

  // Returns true once every byte is in the pipe, which does not mean that the child has read them.
  // On false, a first part may have been written already. The deadline is looked at only when the
  // pipe is full.
  bool write_all(std::span<const std::uint8_t> bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Held for the whole transfer, so the bytes of two writers never mix, and close() cannot
    // release the descriptor while it is in use here.
    std::lock_guard writer(write_mutex_);
    if (closed_.load()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int timeout = -1;
        if (deadline) {
          // Rounded up, so that a remainder below one millisecond waits 1 ms instead of polling
          // with 0 in a busy loop. Waits are cut into slices of 60 s: with 90 s left it polls for
          // 60 s, comes round, and polls for the remaining 30 s.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) return false;
          timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return false;
        // The wake descriptor is never read back, so once close() has signalled, it stays readable
        // and the wake-up cannot be missed.
        if (fds[1].revents != 0 || closed_.load()) return false;
        continue;  // room, a timeout slice, or the reader gone: the next write tells
      }
      return false;  // EPIPE: the child's end is closed; or a write that accepted nothing
    }
    return true;
  }

  void close() {
    // The order matters: the flag turns new writers away, the wake-up frees one that is waiting in
    // poll, and only then is the lock taken. Taking the lock first would wait for a child that may
    // never read. A second caller returns at once.
    if (closed_.exchange(true)) return;
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
    std::lock_guard writer(write_mutex_);
    close_fd(fd_);
    close_fd(wake_);
  }

 private:
  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
};

// Shared by the handle and the reader where no pidfd exists: a process id is only signalled
// while its zombie is known not to have been reaped.
struct ReapState {
  std::mutex mutex;
  bool reaped = false;
};

}  // namespace

struct ChildHandle::Impl {
  std::uint32_t pid = 0;
  int pidfd = -1;
  std::uint64_t start_time = 0;
  std::string token;
  bool own_group = false;
  // Consulted by kill() only when pidfd is -1; a pidfd cannot come to mean another process.
  std::shared_ptr<ReapState> reap;
  StdinPipe stdin_pipe;
  // Set by kill(), whether or not the signal succeeded; later writes are refused.
  std::atomic<bool> spent{false};

  Impl(int stdin_fd, int wake_fd) : stdin_pipe(stdin_fd, wake_fd) {}
  ~Impl() { close_fd(pidfd); }
};

namespace {

// The reader of one child: both pipes and the child's end, on one thread.
class ChildReader {
 public:
  // Takes ownership of the two output descriptors and of pidfd, which may be -1. The queue is
  // copied into its member, not moved, because both splitters still need it.
  ChildReader(pid_t pid, int out_fd, int err_fd, int pidfd, std::shared_ptr<ReapState> reap,
              std::shared_ptr<ChildEvents::Queue> queue)
      : pid_(pid), pidfd_(pidfd), reap_(std::move(reap)), queue_(queue),
        streams_{Stream{out_fd, LineSplitter(ChildEvent::Kind::Stdout, queue), "standard output"},
                 Stream{err_fd, LineSplitter(ChildEvent::Kind::Stderr, queue), "standard error"}} {}
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;
  ~ChildReader() {
    for (Stream& s : streams_) close_fd(s.fd);
    close_fd(pidfd_);
  }

  // Runs until both pipes are closed and the child's end is reported. The child can end first
  // while a process it started still holds a pipe: Terminated is then queued and later lines
  // follow it, so the receiver must read until the queue closes, not stop at Terminated.
  void run() {
    bool exited = false;
    for (;;) {
      const bool pipes_open = streams_[0].fd >= 0 || streams_[1].fd >= 0;
      if (!pipes_open) {
        // A child may close its outputs and keep running. With nothing left to read, the thread
        // can simply block until it ends.
        if (!exited) terminated(wait_for_end(false));
        break;
      }
      pollfd fds[3];
      nfds_t n = 0;
      // Maps each stream to its place in fds, which shifts when a pipe has closed: with only
      // standard error open, it sits at 0.
      int index[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (streams_[i].fd >= 0) {
          index[i] = static_cast<int>(n);
          fds[n++] = {streams_[i].fd, POLLIN, 0};
        }
      }
      int pid_index = -1;
      if (!exited && pidfd_ >= 0) {
        pid_index = static_cast<int>(n);
        fds[n++] = {pidfd_, POLLIN, 0};
      }
      // Without a pidfd the child's end is looked at every 100 ms.
      const int timeout = (!exited && pidfd_ < 0) ? 100 : -1;
      int r = ::poll(fds, n, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        queue_->push(error_event("failed to wait for the child's output: " + os_error_text(errno)));
        // Closing both streams leads the next pass to the branch above, so the child is still
        // reaped and its end reported.
        for (Stream& s : streams_) finish(s);
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        // Any event will do, a hang-up or an error included: the read that follows turns it into
        // an end of stream or an error event.
        if (index[i] >= 0 && fds[index[i]].revents != 0) drain(streams_[i]);
      }
      if (!exited) {
        bool ended = pid_index >= 0 ? fds[pid_index].revents != 0 : has_ended();
        if (ended) {
          // What the child wrote before it ended is in the pipes already: hand it over first.
          for (Stream& s : streams_) drain(s);
          terminated(wait_for_end(true));
          exited = true;
        }
      }
    }
    queue_->close();
  }

 private:
  struct Stream {
    int fd;
    LineSplitter lines;
    const char* name;
  };

  // Reads what is there without blocking. The limit of 64 rounds of 16 KiB, 1 MiB at most, lets
  // the other stream and the child's end have their turn when one stream never stops; whatever
  // remains is reported by the next poll.
  void drain(Stream& s) {
    if (s.fd < 0) return;
    std::uint8_t buffer[16384];
    for (int rounds = 0; rounds < 64; ++rounds) {
      ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n > 0) {
        s.lines.feed(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        finish(s);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      queue_->push(error_event(std::string("failed to read the child's ") + s.name + ": " + os_error_text(errno)));
      finish(s);
      return;
    }
  }

  // Delivers an unfinished last line before closing. Calling it on a closed stream does nothing,
  // so the line is not delivered twice.
  void finish(Stream& s) {
    if (s.fd < 0) return;
    s.lines.finish();
    close_fd(s.fd);
  }

  // Without a pidfd: has the child ended? (Looked at without reaping it.)
  bool has_ended() {
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place, so the process id stays reserved until wait_for_end()
    // reaps it under the lock.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;  // someone else reaped it: nothing more to wait for
    }
    // With WNOHANG the call also succeeds while the child runs; the zeroed info then still holds
    // process id 0.
    return info.si_pid != 0;
  }

  // Reaps the child, waiting for its end when `known_ended` is false.
  std::optional<siginfo_t> wait_for_end(bool known_ended) {
    siginfo_t info{};
    if (pidfd_ >= 0) {
      for (;;) {
        // Reaping through the pidfd needs no lock, because a kill() that holds its own pidfd does
        // not depend on the process id.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) return info;
        if (errno == EINTR) continue;
        if (errno != EINVAL) return std::nullopt;
        break;  // a kernel without waitid on pidfds: by process id, below
      }
    }
    if (!known_ended || pidfd_ < 0) {
      // The long wait happens without the lock and without reaping. Waiting under the lock would
      // block kill(), the very call that might end the child.
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::nullopt;
      }
    }
    // The zombie holds the process id until this reap, so a kill under the same lock is safe.
    std::lock_guard lock(reap_->mutex);
    reap_->reaped = true;
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) return info;
      if (errno != EINTR) return std::nullopt;
    }
  }

  // Fills either the exit code or the signal, so a child ended by SIGKILL reports signal 9 and no
  // code. Both stay empty when the child could not be waited for.
  void terminated(const std::optional<siginfo_t>& info) {
    ChildEvent event;
    event.kind = ChildEvent::Kind::Terminated;
    if (info && info->si_pid != 0) {
      if (info->si_code == CLD_EXITED) {
        event.code = info->si_status;
      } else if (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED) {
        event.signal = info->si_status;
      }
    }
    queue_->push(std::move(event));
  }

  pid_t pid_;
  int pidfd_;
  std::shared_ptr<ReapState> reap_;
  std::shared_ptr<ChildEvents::Queue> queue_;
  Stream streams_[2];
};

}  // namespace

// Builds the two results around finished parts; the closed queue that a default ChildEvents starts
// with is replaced here.
struct SpawnAccess {
  static ChildEvents events(std::shared_ptr<ChildEvents::Queue> queue) {
    ChildEvents events;
    events.queue_ = std::move(queue);
    return events;
  }
  static ChildHandle handle(std::unique_ptr<ChildHandle::Impl> impl) {
    ChildHandle handle;
    handle.impl_ = std::move(impl);
    return handle;
  }
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which ends the process by default.
// Ignored, it lets the write fail with EPIPE, which StdinPipe::write_all() returns as false. The
// setting holds for the whole process and is made once.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

// Checks the command, prepares arguments and environment, makes the pipes, spawns, and hands the
// parent's ends to the handle and the reader thread. On failure it throws ProcessError and leaves
// no child behind.
SpawnedChild spawn_command(Command command) {
  ignore_sigpipe();
  check_command(command);
  const std::string shown = command.program.string();
  auto fail = [&](int error_number) -> ProcessError {
    return ProcessError("failed to spawn " + shown + ": " + os_error_text(error_number));
  };

  // A program with a folder is resolved against the shell's working folder, not the child's.
  const bool search_path = command.program.native().find('/') == std::string::npos;
  std::string program = command.program.native();
  if (!search_path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(command.program, ec);
    if (!ec) program = absolute.native();
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program.native());
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not grow or change from here until the spawn is
  // done. The same holds for env_text below.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string token = random_token();
  auto extra = command.env;
  // Appended after the command's own variables, so the token wins over an entry of the same name
  // there.
  extra.emplace_back(std::string(kProcessTreeVariable), token);
  std::vector<std::string> env_text = merged_environment(extra);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    // Saved first, because the closes that follow may overwrite errno.
    int e = errno;
    close_all();
    throw fail(e);
  }
  // Wakes a writer blocked on a full pipe. Non-blocking, so that signalling it can never hang
  // close().
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close_all();
    throw fail(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears the close-on-exec mark on 0, 1 and 2, so these copies survive the exec while the
  // originals go.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that other code opened without close-on-exec stay with the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  std::string cwd;
  if (command.cwd) {
    cwd = command.cwd->native();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no signal blocked, whatever the calling thread has blocked at the
  // moment.
  posix_spawnattr_setsigmask(&attr, &none);
  // The shell ignores SIGPIPE for itself; the child gets the usual behaviour back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id equals its process id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                       : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends must go from the shell: while it held out[1] or err[1], the reader would
  // never see the end of the output, and with in[0] open a write to a dead child would not fail.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    ::close(wake);
    // posix_spawn returns the error number itself and need not set errno.
    throw fail(rc);
  }

  // The write end is ours alone, so its non-blocking mark does not reach the child.
  set_nonblocking(in[1]);
  // Nobody else reaps this child, so its process id stays its own until the reader reaps it.
  auto impl = std::make_unique<ChildHandle::Impl>(in[1], wake);
  in[1] = -1;
  impl->pid = static_cast<std::uint32_t>(pid);
  impl->pidfd = sys_pidfd_open(pid);
  impl->token = token;
  impl->own_group = command.own_process_group;
  impl->reap = std::make_shared<ReapState>();
  // If the process entry cannot be read, start_time stays 0.
  if (auto stat = read_proc_stat(impl->pid)) impl->start_time = stat->start_time;
  set_nonblocking(out[0]);
  set_nonblocking(err[0]);

  // The reader gets a copy of its own, since the handle may be destroyed long before the child
  // ends, or outlive the reader.
  int reader_pidfd = impl->pidfd >= 0 ? ::fcntl(impl->pidfd, F_DUPFD_CLOEXEC, 3) : -1;
  auto queue = std::make_shared<ChildEvents::Queue>();
  auto reader = std::make_shared<ChildReader>(pid, out[0], err[0], reader_pidfd, impl->reap, queue);
  // ChildReader owns these descriptors now and closes them itself.
  out[0] = err[0] = -1;
  try {
    spawn_named_thread("dornix-child-io", 256 * 1024, [reader] { reader->run(); });
  } catch (const ThreadError& e) {
    // Without a reader nobody would drain or reap the child, so it is killed and reaped here
    // before the error goes out.
    if (impl->pidfd >= 0) sys_pidfd_send_signal(impl->pidfd, SIGKILL);
    else ::kill(pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    throw ProcessError("failed to spawn " + shown + ": cannot start the reader thread: " + e.what());
  }
  return SpawnedChild{SpawnAccess::events(std::move(queue)), SpawnAccess::handle(std::move(impl))};
}

// ---------------------------------------------------------------------------------------------
// Handle

ChildHandle::ChildHandle() = default;
ChildHandle::ChildHandle(ChildHandle&&) noexcept = default;
ChildHandle& ChildHandle::operator=(ChildHandle&&) noexcept = default;
ChildHandle::~ChildHandle() = default;

std::uint32_t ChildHandle::pid() const { return impl_ ? impl_->pid : 0; }

// Waits without limit while the child does not read; kill() or close_stdin() from another thread
// ends the wait with false.
bool ChildHandle::write_stdin(std::span<const std::uint8_t> bytes) {
  if (!impl_ || impl_->spent.load()) return false;
  return impl_->stdin_pipe.write_all(bytes, std::nullopt);
}

bool ChildHandle::write_stdin(std::string_view text) {
  return write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool ChildHandle::write_stdin_for(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
  if (!impl_ || impl_->spent.load()) return false;
  return impl_->stdin_pipe.write_all(bytes, std::chrono::steady_clock::now() + timeout);
}

void ChildHandle::close_stdin() {
  if (impl_) impl_->stdin_pipe.close();
}

// Signals the child alone, not its group, and does not wait for the end; the reader reports that
// as Terminated. A child that has already gone counts as success.
bool ChildHandle::kill() {
  if (!impl_) return false;
  bool ok = true;
  if (impl_->pidfd >= 0) {
    ok = sys_pidfd_send_signal(impl_->pidfd, SIGKILL) == 0 || errno == ESRCH;
  } else {
    std::lock_guard lock(impl_->reap->mutex);
    // Under the lock the reader cannot reap in between, so the number still belongs to this child
    // or its zombie. Once reaped, it may name a stranger and is left alone.
    if (!impl_->reap->reaped) ok = ::kill(static_cast<pid_t>(impl_->pid), SIGKILL) == 0 || errno == ESRCH;
  }
  impl_->spent = true;
  impl_->stdin_pipe.close();
  return ok;
}

ChildIdentity ChildHandle::identity() const {
  ChildIdentity id;
  if (!impl_) return id;
  id.pid = impl_->pid;
  // The descriptor is lent, not copied: it is closed together with this handle.
  id.pidfd = impl_->pidfd;
  id.start_time = impl_->start_time;
  id.tree_token = impl_->token;
  id.own_process_group = impl_->own_group;
  return id;
}

#else
// =============================================================================================
// Windows: CreateProcessW with three pipes; one thread per output pipe and one for the end.

namespace {

// The first call measures and the second converts. Lengths are passed explicitly, so no terminator
// is counted.
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument the way the C runtime splits a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An argument without blanks or quotes goes in unchanged, backslashes included. An empty one
  // needs its pair of quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Counts backslashes not yet written, because their meaning depends on what follows: they are
  // literal unless they run up to a quote.
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      // Each backslash before a quote is doubled and one more escapes the quote, so one backslash
      // and a quote become three backslashes and a quote.
      line.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      line.append(slashes, L'\\');
      slashes = 0;
    }
    if (c != L'\\') line += c;
  }
  // The closing quote follows, so trailing backslashes are doubled too: a path "C:\my dir\" ends
  // in two backslashes, and its closing quote still closes.
  line.append(slashes * 2, L'\\');
  line += L'"';
}

}  // namespace

struct ChildHandle::Impl {
  std::uint32_t pid = 0;
  HANDLE process = nullptr;
  HANDLE stdin_write = nullptr;
  std::mutex write_mutex;
  std::atomic<bool> spent{false};
  ~Impl() {
    if (stdin_write) CloseHandle(stdin_write);
    if (process) CloseHandle(process);
  }
};

struct SpawnAccess {
  static ChildEvents events(std::shared_ptr<ChildEvents::Queue> queue) {
    ChildEvents events;
    events.queue_ = std::move(queue);
    return events;
  }
  static ChildHandle handle(std::unique_ptr<ChildHandle::Impl> impl) {
    ChildHandle handle;
    handle.impl_ = std::move(impl);
    return handle;
  }
};

// Windows has no SIGPIPE; a write to a broken pipe simply fails.
void ignore_sigpipe() {}

// Builds one command line and one environment block, creates the process on inheritable pipe ends,
// then starts a thread for each output pipe. The later of the two threads to finish also waits for
// the process and reports its end.
SpawnedChild spawn_command(Command command) {
  const std::string shown = command.program.string();
  auto fail = [&] { return ProcessError("failed to spawn " + shown + ": " + os_error_text(static_cast<int>(GetLastError()))); };
  std::wstring line;
  append_quoted(line, command.program.wstring());
  for (const std::string& a : command.args) append_quoted(line, widen(a));

  // The environment block: inherited variables with the command's applied, UTF-16.
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // The search starts at 1 because Windows keeps entries whose names begin with "=":
      // "=C:=C:\work" splits into the name "=C:" and the value "C:\work".
      std::size_t eq = entry.find(L'=', 1);
      vars.emplace_back(entry.substr(0, eq), eq == std::wstring::npos ? L"" : entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : command.env) {
    std::wstring n = widen(name);
    // Names are compared without regard to case, as Windows does, so "path" replaces an inherited
    // "Path".
    auto it = std::find_if(vars.begin(), vars.end(), [&](auto& v) { return _wcsicmp(v.first.c_str(), n.c_str()) == 0; });
    if (it != vars.end()) it->second = widen(value);
    else vars.emplace_back(n, widen(value));
  }
  std::wstring env_block;
  for (auto& [n, v] : vars) env_block += n + L"=" + v + L'\0';
  // Each entry ends in a NUL, and one more NUL marks the end of the block.
  env_block += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &inherit, 0) || !CreatePipe(&out_r, &out_w, &inherit, 0) ||
      !CreatePipe(&err_r, &err_w, &inherit, 0)) {
    throw fail();
  }
  // The shell's own ends must not be inherited: a child holding the write end of its own input
  // would never see that input end.
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  std::wstring cwd = command.cwd ? command.cwd->wstring() : L"";
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  BOOL ok = CreateProcessW(command.program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                           command.creation_flags | kCreateUnicodeEnvironment, env_block.data(),
                           command.cwd ? cwd.c_str() : nullptr, &si, &pi);
  // Taken before the CloseHandle calls, which may change it, and put back below because fail()
  // reads GetLastError().
  DWORD error = GetLastError();
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!ok) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    CloseHandle(err_r);
    SetLastError(error);
    throw fail();
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<ChildHandle::Impl>();
  impl->pid = pi.dwProcessId;
  impl->process = pi.hProcess;
  impl->stdin_write = in_w;

  auto queue = std::make_shared<ChildEvents::Queue>();
  // Output threads still running; the one that takes the count from 1 to 0 reports the end.
  auto pending = std::make_shared<std::atomic<int>>(2);
  HANDLE waiter = nullptr;
  // A handle for the threads alone, since ChildHandle may be destroyed and close its own while
  // they still wait.
  DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &waiter, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
  // Runs once per pipe: the first call finds 2 and returns, the second finds 1 and goes on.
  // Terminated therefore follows all output here, and comes late when another process keeps a pipe
  // open.
  auto finished_pipe = [queue, pending, waiter] {
    if (pending->fetch_sub(1) != 1) return;
    WaitForSingleObject(waiter, INFINITE);
    DWORD code = 0;
    ChildEvent event;
    event.kind = ChildEvent::Kind::Terminated;
    if (GetExitCodeProcess(waiter, &code)) event.code = static_cast<int>(code);
    CloseHandle(waiter);
    queue->push(std::move(event));
    queue->close();
  };
  for (auto [pipe, kind] : {std::pair{out_r, ChildEvent::Kind::Stdout}, std::pair{err_r, ChildEvent::Kind::Stderr}}) {
    spawn_named_thread("dornix-child-io", 256 * 1024, [pipe, kind, queue, finished_pipe] {
      LineSplitter lines(kind, queue);
      std::uint8_t buffer[16384];
      DWORD n = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) lines.feed(buffer, n);
      DWORD e = GetLastError();
      // A broken pipe is the normal end of the stream, once the last writer has closed it, and is
      // not reported as an error.
      if (e != ERROR_BROKEN_PIPE && e != ERROR_SUCCESS) queue->push(error_event("failed to read the child's output: " + os_error_text(static_cast<int>(e))));
      lines.finish();
      CloseHandle(pipe);
      finished_pipe();
    });
  }
  return SpawnedChild{SpawnAccess::events(std::move(queue)), SpawnAccess::handle(std::move(impl))};
}

ChildHandle::ChildHandle() = default;
ChildHandle::ChildHandle(ChildHandle&&) noexcept = default;
ChildHandle& ChildHandle::operator=(ChildHandle&&) noexcept = default;
ChildHandle::~ChildHandle() = default;

std::uint32_t ChildHandle::pid() const { return impl_ ? impl_->pid : 0; }

// Writes in a loop, since one call may take only part of the bytes. Once standard input is closed
// the loop does not run, and any bytes left give false.
bool ChildHandle::write_stdin(std::span<const std::uint8_t> bytes) {
  if (!impl_ || impl_->spent.load()) return false;
  std::lock_guard lock(impl_->write_mutex);
  std::size_t done = 0;
  while (done < bytes.size() && impl_->stdin_write) {
    DWORD n = 0;
    if (!WriteFile(impl_->stdin_write, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0) return false;
    done += n;
  }
  return done == bytes.size();
}
bool ChildHandle::write_stdin(std::string_view text) {
  return write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
bool ChildHandle::write_stdin_for(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) {
  return write_stdin(bytes);  // an anonymous pipe offers no time limit on Windows
}
// Waits for a write in progress to finish, as both take write_mutex; clearing the handle keeps the
// destructor from closing it again.
void ChildHandle::close_stdin() {
  if (!impl_) return;
  std::lock_guard lock(impl_->write_mutex);
  if (impl_->stdin_write) CloseHandle(impl_->stdin_write);
  impl_->stdin_write = nullptr;
}
bool ChildHandle::kill() {
  if (!impl_) return false;
  // Terminating a process that has already ended fails, so a zero-length wait checks for that case
  // and counts it as success. The child ended by this call reports exit code 1.
  bool ok = TerminateProcess(impl_->process, 1) || WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0;
  impl_->spent = true;
  // Comes after the termination: a writer stuck on a full pipe holds write_mutex and gets free
  // when the child's read end goes.
  close_stdin();
  return ok;
}
ChildIdentity ChildHandle::identity() const {
  ChildIdentity id;
  // The remaining fields keep their defaults here, so a caller can rely on the process id alone.
  if (impl_) id.pid = impl_->pid;
  return id;
}

#endif

}  // namespace dornix::shell
