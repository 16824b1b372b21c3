#include "base/log.hpp"
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pwd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/single_instance_internal.hpp"
#include "platform/unique_fd.hpp"

namespace dornix::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
// Connections read at once. Past this a newcomer takes the place of the one held longest,
// provided that one has been held a while: a launch sends its message as it connects, so a
// young connection is never given up, and newcomers wait in the backlog until one is old.
constexpr std::size_t kMaxConnections = 32;
constexpr auto kYoung = std::chrono::milliseconds(250);
// How long one peer has to send its whole message, from the moment it is accepted.
constexpr auto kPeerDeadline = std::chrono::milliseconds(1000);
// Accepted in one round before the connections already held are read again.
constexpr int kMaxAcceptsPerRound = 16;
// Launches that may wait to be accepted.
constexpr int kBacklog = 128;

std::string errno_text(int e) { return os_error_text(e); }

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() + 1 > sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

enum class HandOver { Delivered, NoListener, Failed };

HandOver hand_over(const sockaddr_un& address, const std::string& message) {
  const UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owned) return HandOver::Failed;
  const int fd = owned.get();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No socket, nobody listening, or a full backlog: the instance may still be starting.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return HandOver::NoListener;
    return HandOver::Failed;
  }
  if (!peer_is_us(fd)) return HandOver::Failed;
  const auto deadline = Clock::now() + kInstanceAnswerWait;
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, millis_until(deadline)) <= 0 && Clock::now() >= deadline) return HandOver::Failed;
      continue;
    }
    return HandOver::Failed;
  }
  for (;;) {
    std::uint8_t answer = 0;
    ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n == 1) return answer == kInstanceAck ? HandOver::Delivered : HandOver::Failed;
    if (n == 0) return HandOver::Failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return HandOver::Failed;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, millis_until(deadline)) <= 0 && Clock::now() >= deadline) return HandOver::Failed;
  }
}

}  // namespace

namespace {

// The user's home: $HOME when it is an absolute folder of the user's own, else the one the
// password database gives; empty when neither is.
fs::path own_home() {
  auto ours = [](const char* path) {
    struct stat st {};
    return path && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  };
  const char* home = std::getenv("HOME");
  if (ours(home)) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && ours(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

// The runtime folder the login manager makes for the user, when it is a real folder that is
// the user's alone; empty otherwise.
fs::path session_runtime_folder() {
  const fs::path folder = fs::path("/run/user") / std::to_string(::geteuid());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
  return folder;
}

struct Place {
  fs::path folder;
  bool make_parents;  // the folders above it are made when missing
};

// Where the guard may live, in order of preference. Never a shared folder such as /tmp,
// where another user could take the name first.
std::vector<Place> places_for(std::string_view identifier) {
  std::vector<Place> out;
  if (!valid_instance_identifier(identifier)) return out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    out.push_back({fs::path(runtime) / std::string(identifier), false});
  } else if (const fs::path session = session_runtime_folder(); !session.empty()) {
    // A launch without the variable (su, a bare ssh shell) must meet the desktop session's
    // instance, which lives in the session's runtime folder.
    out.push_back({session / std::string(identifier), false});
  }
  const fs::path home = own_home();
  if (!home.empty()) out.push_back({home / ".local" / "state" / std::string(identifier), true});
  return out;
}

// The socket of the running guard, for removal at exit: the process never unwinds the
// application, so the guard's destructor does not run then.
struct ExitRecord {
  std::mutex mutex;
  int dir_fd = -1;
  ino_t inode = 0;
  pid_t pid = 0;
};

ExitRecord& exit_record() {
  static ExitRecord* record = new ExitRecord;  // never destroyed: used from atexit
  return *record;
}

void remember_for_exit(int dir_fd, ino_t inode) {
  static std::once_flag registered;
  ExitRecord& r = exit_record();
  {
    std::lock_guard lock(r.mutex);
    r.dir_fd = dir_fd;
    r.inode = inode;
    r.pid = ::getpid();
  }
  std::call_once(registered, [] { std::atexit(&SingleInstance::remove_socket_at_exit); });
}

void forget_for_exit(int dir_fd) {
  ExitRecord& r = exit_record();
  std::lock_guard lock(r.mutex);
  if (r.dir_fd == dir_fd) r.dir_fd = -1;
}

// Removes the socket at `dir_fd` when it is still the one this guard bound.
void remove_own_socket(int dir_fd, ino_t inode) {
  struct stat st {};
  if (dir_fd >= 0 && ::fstatat(dir_fd, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode &&
      S_ISSOCK(st.st_mode)) {
    ::unlinkat(dir_fd, kSocketName, 0);
  }
}

// Makes the missing folders of `path`, private ones.
void make_private_parents(const fs::path& path) {
  fs::path so_far;
  for (const auto& part : path) {
    so_far /= part;
    ::mkdir(so_far.c_str(), 0700);
  }
}

// True when `st` is a regular file of this user.
bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

// Opens the lock file of the folder at `dir_fd`, replacing whatever else stands under its
// name (a link, a folder, another user's file): none with `why` set when that cannot be done.
UniqueFd open_lock_file(int dir_fd, std::string& why) {
  UniqueFd fd(::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && own_regular_file(st)) return fd;
    fd.reset();
  } else if (errno != ELOOP && errno != EISDIR && errno != EACCES && errno != EPERM && errno != ENXIO &&
             errno != EOPNOTSUPP) {
    why = "cannot open the lock file: " + errno_text(errno);
    return {};
  }
  // Repairs hold the folder's own lock, so that one launch never removes the file another
  // one has just made; a regular file of ours is never removed.
  while (::flock(dir_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      why = "cannot lock the folder to repair the lock file: " + errno_text(errno);
      return {};
    }
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{dir_fd};
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd.reset(::openat(dir_fd, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && own_regular_file(st)) return fd;
      fd.reset();
    }
    if (::unlinkat(dir_fd, kLockName, 0) != 0 && errno != ENOENT &&
        !(errno == EISDIR && ::unlinkat(dir_fd, kLockName, AT_REMOVEDIR) == 0)) {
      why = "cannot replace the lock file: " + errno_text(errno);
      return {};
    }
    fd.reset(::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EEXIST) break;  // made meanwhile by another launch: open that one
  }
  why = "cannot make the lock file: " + errno_text(errno);
  return {};
}

// Opens the guard's folder and its lock file: never through a link, only a folder of this
// user's, made private when it is not. The reason when the folder cannot be used.
std::optional<std::string> open_folder(const fs::path& folder, bool make_parents, UniqueFd& dir_fd, UniqueFd& lock_fd) {
  const fs::path parent = folder.parent_path();
  const std::string name = folder.filename().native();
  const std::string text = folder.native();
  if (make_parents) make_private_parents(parent);
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return "cannot open " + parent.native() + ": " + errno_text(errno);
  struct stat st {};
  if (::fstat(parent_fd.get(), &st) != 0) return "cannot inspect " + parent.native() + ": " + errno_text(errno);
  // Whoever may rename entries in the parent could swap the folder for one of theirs.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return parent.native() + " belongs to another user";
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) return "others may write to " + parent.native();

  for (int attempt = 0;; ++attempt) {
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create " + text + ": " + errno_text(errno);
    }
    dir_fd.reset(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd) break;
    const int error = errno;
    // A link or a file in the folder's place is removed, never followed (only a non-folder
    // can be removed this way, so a folder another launch has just made stays).
    if ((error == ELOOP || error == ENOTDIR) && attempt == 0 && ::unlinkat(parent_fd.get(), name.c_str(), 0) == 0) {
      continue;
    }
    return "cannot open " + text + ": " + errno_text(error);
  }
  if (::fstat(dir_fd.get(), &st) != 0) return "cannot inspect " + text + ": " + errno_text(errno);
  if (st.st_uid != ::geteuid()) return text + " belongs to another user";
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir_fd.get(), 0700) != 0) {
    return "cannot make " + text + " private: " + errno_text(errno);
  }
  std::string why;
  lock_fd = open_lock_file(dir_fd.get(), why);
  if (!lock_fd) return why;
  return std::nullopt;
}

// Opens the data folder (made, private, when missing) and the instance's lock file in it. The
// folder is the user's own data: a link there is followed and its mode left alone, but a
// folder of another user's, or one that others may write to, is not used.
std::optional<std::string> open_data_folder(const fs::path& folder, UniqueFd& dir_fd, UniqueFd& lock_fd) {
  make_private_parents(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + folder.native() + ": " + errno_text(errno);
  }
  dir_fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return "cannot open " + folder.native() + ": " + errno_text(errno);
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) return "cannot inspect " + folder.native() + ": " + errno_text(errno);
  if (st.st_uid != ::geteuid()) return folder.native() + " belongs to another user";
  if ((st.st_mode & 0022) != 0) return "others may write to " + folder.native();
  std::string why;
  lock_fd = open_lock_file(dir_fd.get(), why);
  if (!lock_fd) return why;
  return std::nullopt;
}

// The socket's address through the folder already opened, so the folder's path is not
// looked up again (and its length does not matter); the plain path without /proc.
std::optional<sockaddr_un> socket_address_in(int dir_fd, const fs::path& socket_path) {
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0) {
    return socket_address(fs::path("/proc/self/fd/" + std::to_string(dir_fd)) / kSocketName);
  }
  return socket_address(socket_path);
}

}  // namespace

struct PosixGuard final : SingleInstance::Impl {
  fs::path socket_path;
  // Closed in reverse: the listening socket first, the data folder's lock last; lock_fd is
  // the socket folder's.
  UniqueFd instance_lock_fd;
  UniqueFd dir_fd;
  UniqueFd lock_fd;
  UniqueFd wake_write;
  UniqueFd wake_read;
  UniqueFd listen_fd;
  ino_t socket_inode = 0;

  ~PosixGuard() override {
    if (wake_write) {
      char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_write.get(), &byte, 1);
    }
    if (listener.joinable()) listener.join();
    // Remove the socket while the lock is still held, so a newer instance's socket is never hit.
    forget_for_exit(dir_fd.get());
    if (listen_fd) remove_own_socket(dir_fd.get(), socket_inode);
  }

  void listen_loop() override;
};

namespace {

struct Connection {
  UniqueFd fd;
  Clock::time_point accepted;
  std::string data;
  Clock::time_point deadline() const { return accepted + kPeerDeadline; }
};

// Reads one piece of what waits on a connection, so that every connection gets its turn in a
// round; true once it is done with (answered, refused or gone).
bool serve(Connection& c, const SecondInstanceHandler& handler) {
  char buffer[65536];
  ssize_t n;
  do {
    n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) return true;
  c.data.append(buffer, static_cast<std::size_t>(n));
  if (c.data.size() < 4) return false;
  const std::uint32_t length = instance_message_length(reinterpret_cast<const unsigned char*>(c.data.data()));
  if (length > kInstanceMessageLimit || c.data.size() > 4 + std::size_t{length}) return true;  // oversized
  if (c.data.size() < 4 + std::size_t{length}) return false;
  if (deliver_instance_message(handler, std::string_view(c.data).substr(4))) {
    ::send(c.fd.get(), &kInstanceAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  return true;
}

// The connection held longest.
std::size_t oldest(const std::vector<Connection>& connections) {
  std::size_t pick = 0;
  for (std::size_t i = 1; i < connections.size(); ++i) {
    if (connections[i].accepted < connections[pick].accepted) pick = i;
  }
  return pick;
}

}  // namespace

// One thread serves every connection without waiting on any of them: each is read as its data
// arrives, a newcomer is read at once, and peers that hold a connection without finishing
// their message are dropped at their deadline, or, once no longer young, when a newcomer
// needs the place.
void PosixGuard::listen_loop() {
  std::vector<Connection> connections;
  auto drop = [&](std::size_t i) { connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i)); };
  // Whether a newcomer can be taken now; otherwise when it can.
  auto room = [&](Clock::time_point now) -> std::optional<Clock::time_point> {
    if (connections.size() < kMaxConnections) return std::nullopt;
    const Clock::time_point old_enough = connections[oldest(connections)].accepted + kYoung;
    if (now >= old_enough) return std::nullopt;
    return old_enough;
  };
  for (;;) {
    const auto before = Clock::now();
    const auto full_until = room(before);
    std::vector<pollfd> fds;
    fds.push_back({wake_read.get(), POLLIN, 0});
    // While every place is held by a young connection, newcomers wait in the backlog.
    fds.push_back({full_until ? -1 : listen_fd.get(), POLLIN, 0});
    std::optional<Clock::time_point> wake_at = full_until;
    for (const Connection& c : connections) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      if (!wake_at || c.deadline() < *wake_at) wake_at = c.deadline();
    }
    int r = ::poll(fds.data(), fds.size(), wake_at ? millis_until(*wake_at) : -1);
    if (r < 0 && errno != EINTR) {
      base::log("dornix", "single-instance listener stopped: " + errno_text(errno));
      break;
    }
    if (r < 0) continue;
    if (fds[0].revents != 0) break;

    // The connections that were polled first (their indices match the poll list), then the
    // ones past their deadline.
    const auto now = Clock::now();
    std::vector<bool> done(connections.size(), false);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (fds[i + 2].revents != 0) done[i] = serve(connections[i], handler);
      if (!done[i] && now >= connections[i].deadline()) done[i] = true;
    }
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (done[i]) drop(i);
    }

    if (fds[1].revents == 0) continue;
    for (int accepted = 0; accepted < kMaxAcceptsPerRound; ++accepted) {
      if (room(Clock::now())) break;
      UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) break;
      if (!peer_is_us(fd.get())) continue;  // another user reached the socket: not to be trusted
      Connection c{std::move(fd), Clock::now(), {}};
      if (serve(c, handler)) continue;
      if (connections.size() >= kMaxConnections) drop(oldest(connections));  // no longer young
      connections.push_back(std::move(c));
    }
  }
}

std::vector<fs::path> SingleInstance::candidate_folders(std::string_view identifier) {
  std::vector<fs::path> out;
  for (const Place& place : places_for(identifier)) out.push_back(place.folder);
  return out;
}

fs::path SingleInstance::folder_for(std::string_view identifier) {
  const auto folders = candidate_folders(identifier);
  return folders.empty() ? fs::path() : folders.front();
}

void SingleInstance::remove_socket_at_exit() noexcept {
  ExitRecord& r = exit_record();
  std::lock_guard lock(r.mutex);
  if (r.dir_fd < 0 || r.pid != ::getpid()) return;
  remove_own_socket(r.dir_fd, r.inode);
  r.dir_fd = -1;
}

SingleInstance::Acquired SingleInstance::acquire(std::string_view identifier, std::vector<std::string> args,
                                                 std::string cwd, SecondInstanceHandler on_second_instance) {
  auto refused = [](const std::string& reason) { return Acquired{Role::Refused, nullptr, reason}; };
  const std::vector<Place> places = places_for(identifier);
  if (!valid_instance_identifier(identifier)) {
    return refused("the identifier \"" + std::string(identifier) + "\" is not a plain name");
  }
  if (places.empty()) return refused("there is no runtime folder and no home folder");

  // Every usable place is opened: the socket goes to the first, and a later launch looks for
  // the running instance in each, as the runtime folder may have come or gone in between.
  struct Opened {
    fs::path folder;
    UniqueFd dir_fd;
    UniqueFd lock_fd;
    sockaddr_un address{};
  };
  std::vector<Opened> opened;
  std::string problems;
  auto unusable = [&](const std::string& problem) {
    if (!problems.empty()) problems += "; ";
    problems += problem;
    base::log("dornix", "single-instance folder unusable: " + problem);
  };
  for (const Place& place : places) {
    Opened o{place.folder, {}, {}, {}};
    auto problem = open_folder(place.folder, place.make_parents, o.dir_fd, o.lock_fd);
    if (!problem) {
      auto address = socket_address_in(o.dir_fd.get(), place.folder / kSocketName);
      if (address) {
        o.address = *address;
        opened.push_back(std::move(o));
        continue;
      }
      problem = "the socket path " + (place.folder / kSocketName).native() + " is too long";
    }
    unusable(*problem);
  }
  if (opened.empty()) return refused(problems);

  // The instance's lock, which every launch takes first, is in the data folder: it does not
  // move with the runtime folder, and it is the folder that two instances must never share.
  // Where the data folder cannot hold it, the socket folder's lock stands alone. The socket
  // folder's lock is always taken too, so that a socket there is never one that a running
  // instance still listens on.
  UniqueFd data_dir_fd;
  UniqueFd data_lock_fd;
  if (auto data = resolve_app_data_dir(identifier); data) {
    if (auto problem = open_data_folder(*data, data_dir_fd, data_lock_fd)) unusable(*problem);
  }
  Opened& socket_place = opened.front();
  // Where the data folder is the socket's folder its lock is that folder's already.
  struct stat data_st {};
  struct stat socket_st {};
  if (data_dir_fd && ::fstat(data_dir_fd.get(), &data_st) == 0 && ::fstat(socket_place.dir_fd.get(), &socket_st) == 0 &&
      data_st.st_dev == socket_st.st_dev && data_st.st_ino == socket_st.st_ino) {
    data_lock_fd.reset();
  }
  std::vector<int> locks;
  if (data_lock_fd) locks.push_back(data_lock_fd.get());
  locks.push_back(socket_place.lock_fd.get());

  const std::string message = encode_message(args, cwd);
  const bool fits = message.size() - 4 <= kInstanceMessageLimit;
  const auto give_up = Clock::now() + kInstanceListenWait;
  for (;;) {
    std::size_t taken = 0;
    int error = 0;
    while (taken < locks.size()) {
      if (::flock(locks[taken], LOCK_EX | LOCK_NB) == 0) {
        ++taken;
        continue;
      }
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (taken == locks.size()) break;  // no instance runs: we are it
    for (std::size_t i = 0; i < taken; ++i) ::flock(locks[i], LOCK_UN);
    if (error != EWOULDBLOCK) return refused("cannot take the lock: " + errno_text(error));
    if (!fits) return refused("the command line is too long to hand over");
    bool failed = false;
    for (const Opened& o : opened) {
      switch (hand_over(o.address, message)) {
        case HandOver::Delivered:
          return Acquired{Role::HandedOver, nullptr, {}};
        case HandOver::Failed:
          failed = true;
          break;
        case HandOver::NoListener:
          break;
      }
    }
    if (failed) return refused("the running instance did not accept the hand-over");
    // The holder of the lock is starting, or ending: ask again shortly.
    if (Clock::now() >= give_up) return refused("another instance holds the lock but does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto impl = std::make_unique<PosixGuard>();
  impl->folder = socket_place.folder;
  impl->socket_path = socket_place.folder / kSocketName;
  const sockaddr_un* address = &socket_place.address;
  // Held for the instance's whole life, so no launch after it runs beside it.
  impl->instance_lock_fd = std::move(data_lock_fd);
  impl->dir_fd = std::move(socket_place.dir_fd);
  impl->lock_fd = std::move(socket_place.lock_fd);

  // From here on this launch is the instance: a failure leaves it running without a
  // listener, and later launches, finding the lock taken, refuse to run beside it.
  auto unguarded = [&](const std::string& reason) {
    base::log("dornix", "second launches cannot reach this instance: " + reason);
    impl->listen_fd.reset();
    return primary(std::move(impl));
  };
  // Holding the lock, any socket left here belongs to an instance that has ended.
  if (::unlinkat(impl->dir_fd.get(), kSocketName, 0) != 0 && errno != ENOENT) {
    return unguarded("cannot remove the old socket: " + errno_text(errno));
  }
  impl->listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listen_fd) return unguarded("cannot create the socket: " + errno_text(errno));
  if (::bind(impl->listen_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return unguarded("cannot bind " + impl->socket_path.native() + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstatat(impl->dir_fd.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) impl->socket_inode = st.st_ino;
  remember_for_exit(impl->dir_fd.get(), impl->socket_inode);
  ::fchmodat(impl->dir_fd.get(), kSocketName, 0600, 0);
  if (::listen(impl->listen_fd.get(), kBacklog) != 0) return unguarded("cannot listen: " + errno_text(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return unguarded("cannot create a pipe: " + errno_text(errno));
  impl->wake_read.reset(wake[0]);
  impl->wake_write.reset(wake[1]);
  if (auto started = start_instance_listener(*impl, std::move(on_second_instance)); !started) {
    return unguarded(started.error());
  }
  return primary(std::move(impl));
}

}  // namespace dornix::platform
