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

// What a launch finds at a socket.
enum class HandOver {
  Delivered,  // the instance there took the hand-over
  Nobody,     // no socket, or nobody listens on it
  Busy,       // an instance listens, but its backlog is full
  Stranger,   // another user's socket
  Failed,     // an instance of ours did not take it (or it cannot be sent: `fits` false)
};

HandOver hand_over(const sockaddr_un& address, const std::string& message, bool fits) {
  const UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owned) return HandOver::Failed;
  const int fd = owned.get();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN) return HandOver::Busy;
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return HandOver::Nobody;
    return HandOver::Failed;
  }
  if (!peer_is_us(fd)) return HandOver::Stranger;
  if (!fits) return HandOver::Failed;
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

// Opens the guard's folder: never through a link, only a folder of this user's, made private
// when it is not. The reason when the folder cannot be used.
std::optional<std::string> open_folder(const fs::path& folder, bool make_parents, UniqueFd& dir_fd) {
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
  return std::nullopt;
}

// Opens the data folder (made, private, when missing). It is the user's own data: a link there
// is followed and its mode left alone, but a folder of another user's, or one that others may
// write to, is not used.
std::optional<std::string> open_data_folder(const fs::path& folder, UniqueFd& dir_fd) {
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
  // The folders' locks, held for the instance's whole life and closed last.
  std::vector<UniqueFd> locks;
  fs::path socket_path;
  int dir_fd = -1;  // the socket's folder, one of `locks`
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
    forget_for_exit(dir_fd);
    if (listen_fd) remove_own_socket(dir_fd, socket_inode);
  }

  // Listens at the socket of the folder at `dir`; the reason when that cannot be done there.
  std::optional<std::string> listen_in(int dir, const sockaddr_un& address, const fs::path& path);
  void listen_loop() override;
};

std::optional<std::string> PosixGuard::listen_in(int dir, const sockaddr_un& address, const fs::path& path) {
  // Nothing listened there when the locks were taken, so what stands under the name is left over.
  if (::unlinkat(dir, kSocketName, 0) != 0 && errno != ENOENT) {
    return "cannot remove the old socket " + path.native() + ": " + errno_text(errno);
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return "cannot create the socket: " + errno_text(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "cannot bind " + path.native() + ": " + errno_text(errno);
  }
  struct stat st {};
  const ino_t inode = ::fstatat(dir, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
  ::fchmodat(dir, kSocketName, 0600, 0);
  if (::listen(fd.get(), kBacklog) != 0) {
    const int error = errno;
    remove_own_socket(dir, inode);
    return "cannot listen on " + path.native() + ": " + errno_text(error);
  }
  listen_fd = std::move(fd);
  dir_fd = dir;
  socket_inode = inode;
  socket_path = path;
  folder = path.parent_path();
  remember_for_exit(dir, inode);
  return std::nullopt;
}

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
  // What stands in the way is the user's own instance (a lock in a folder of the user's alone,
  // or a socket whose peer is the user): the rule of both systems decides.
  auto beside_own = [](const std::string& reason) {
    return Acquired{when_blocked(Obstacle::OwnInstance), nullptr, reason};
  };
  const std::vector<Place> places = places_for(identifier);
  if (!valid_instance_identifier(identifier)) {
    return refused("the identifier \"" + std::string(identifier) + "\" is not a plain name");
  }
  if (places.empty()) return refused("there is no runtime folder and no home folder");

  // Every usable place is opened: the socket goes to the first that can hold it, and a later
  // launch looks for the running instance in each, as the runtime folder may have come or gone
  // in between.
  struct Opened {
    fs::path folder;
    UniqueFd dir_fd;
    sockaddr_un address{};
    dev_t dev = 0;
    ino_t ino = 0;
    bool stranger = false;  // another user's socket stands there
  };
  std::vector<Opened> opened;
  std::string problems;
  auto unusable = [&](const std::string& problem) {
    if (!problems.empty()) problems += "; ";
    problems += problem;
    base::log("dornix", "single-instance folder unusable: " + problem);
  };
  auto seen = [&](const struct stat& st) {
    return std::any_of(opened.begin(), opened.end(),
                       [&](const Opened& o) { return o.dev == st.st_dev && o.ino == st.st_ino; });
  };
  for (const Place& place : places) {
    Opened o{place.folder, {}, {}, 0, 0, false};
    auto problem = open_folder(place.folder, place.make_parents, o.dir_fd);
    struct stat st {};
    if (!problem && ::fstat(o.dir_fd.get(), &st) != 0)
      problem = "cannot inspect " + place.folder.native() + ": " + errno_text(errno);
    if (!problem) {
      if (seen(st)) continue;  // two names of one folder, locked once
      o.dev = st.st_dev;
      o.ino = st.st_ino;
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

  // The locks are the folders themselves, not files in them: a file can be deleted or replaced
  // while the instance runs, a folder goes only with all it holds. The instance's lock, which
  // every launch takes first, is its data folder: it does not move with the runtime folder, and
  // it is the folder that two instances must never share. Where the data folder cannot be
  // used the socket folder's lock stands alone; it is taken too, so that a socket there is
  // never one that a running instance still listens on.
  UniqueFd data_dir_fd;
  if (auto data = resolve_app_data_dir(identifier); data) {
    if (auto problem = open_data_folder(*data, data_dir_fd)) unusable(*problem);
  }
  struct stat data_st {};
  if (data_dir_fd && ::fstat(data_dir_fd.get(), &data_st) != 0) data_dir_fd.reset();
  const bool have_data = static_cast<bool>(data_dir_fd);
  auto is_data_folder = [&](const Opened& o) {
    return have_data && o.dev == data_st.st_dev && o.ino == data_st.st_ino;
  };
  std::vector<int> locks;
  if (data_dir_fd && !is_data_folder(opened.front())) locks.push_back(data_dir_fd.get());
  locks.push_back(opened.front().dir_fd.get());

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
    const bool all_taken = taken == locks.size();
    auto release = [&] {
      for (std::size_t i = 0; i < taken; ++i) ::flock(locks[i], LOCK_UN);
    };
    if (!all_taken && error != EWOULDBLOCK) {
      release();
      return refused("cannot take the lock: " + errno_text(error));
    }
    if (!all_taken && !fits) {
      release();
      return beside_own("the command line is too long to hand over");
    }
    // A live socket is a running instance, whatever became of its locks: it is offered the
    // hand-over, and never removed.
    bool failed = false;
    bool busy = false;
    for (Opened& o : opened) {
      o.stranger = false;
      switch (hand_over(o.address, message, fits)) {
        case HandOver::Delivered:
          return Acquired{Role::HandedOver, nullptr, {}};
        case HandOver::Failed:
          failed = true;
          break;
        case HandOver::Busy:
          busy = true;
          break;
        case HandOver::Stranger:
          // A squatter's: handed nothing and not in the way (when_blocked); our socket goes
          // to the next folder.
          o.stranger = true;
          break;
        case HandOver::Nobody:
          break;
      }
    }
    if (failed) {
      release();
      return beside_own(fits ? "the running instance did not accept the hand-over"
                             : "the command line is too long to hand over");
    }
    if (all_taken && !busy) break;  // no instance runs: we are it
    release();
    // The holder of the lock is starting, or ending, or its backlog is full: ask again shortly.
    if (Clock::now() >= give_up) {
      return beside_own(busy ? "the running instance does not take the hand-over"
                             : "another instance holds the lock but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto impl = std::make_unique<PosixGuard>();
  impl->folder = opened.front().folder;
  // Held for the instance's whole life, so no launch after it runs beside it.
  if (data_dir_fd) impl->locks.push_back(std::move(data_dir_fd));

  // From here on this launch is the instance: a failure leaves it running without a
  // listener, and later launches, finding the lock taken, refuse to run beside it.
  auto unguarded = [&](const std::string& reason) {
    base::log("dornix", "second launches cannot reach this instance: " + reason);
    impl->listen_fd.reset();
    return primary(std::move(impl));
  };
  // A folder that cannot hold the socket (no inodes left, say) passes it on to the next, whose
  // lock is taken before its socket is touched: one that another instance holds is its own.
  std::optional<std::string> unbound = "no folder can hold the socket";
  for (std::size_t i = 0; i < opened.size() && unbound; ++i) {
    Opened& o = opened[i];
    const int dir = o.dir_fd.get();
    const bool held = i == 0 || is_data_folder(o);
    if (o.stranger) {
      unusable("another user's socket stands in " + o.folder.native());
    } else if (!held && ::flock(dir, LOCK_EX | LOCK_NB) != 0) {
      unusable("another instance holds " + o.folder.native());
    } else if (auto problem = impl->listen_in(dir, o.address, o.folder / kSocketName)) {
      unusable(*problem);
      if (!held) ::flock(dir, LOCK_UN);
    } else {
      unbound.reset();
    }
    impl->locks.push_back(std::move(o.dir_fd));
  }
  if (unbound) return unguarded(*unbound);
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
