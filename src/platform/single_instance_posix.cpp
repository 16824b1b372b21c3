#include "base/log.hpp"
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread.hpp"
#include "platform/process.hpp"

namespace dornix::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
constexpr std::uint8_t kAck = 0x06;
constexpr std::size_t kMaxConnections = 16;
// How long the running instance gives one peer to send its message.
constexpr std::chrono::milliseconds kPeerTimeout{3000};
// How long a later launch waits for the running instance to listen, and then to answer.
constexpr std::chrono::milliseconds kListenWait{3000};
constexpr std::chrono::milliseconds kAnswerWait{5000};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(int e) { return os_error_text(e); }

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 100 || id.front() == '.') return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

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

// The arguments and working folder of a well-formed message; nothing otherwise.
std::optional<std::pair<std::vector<std::string>, std::string>> decode_body(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    list.push_back(a.get<std::string>());
  }
  return std::pair{std::move(list), cwd->get<std::string>()};
}

enum class HandOver { Delivered, NoListener, Failed };

HandOver hand_over(const sockaddr_un& address, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return HandOver::Failed;
  struct Closer {
    int& fd;
    ~Closer() { close_fd(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No socket, nobody listening, or a full backlog: the instance may still be starting.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return HandOver::NoListener;
    return HandOver::Failed;
  }
  if (!peer_is_us(fd)) return HandOver::Failed;
  const auto deadline = Clock::now() + kAnswerWait;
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
    if (n == 1) return answer == kAck ? HandOver::Delivered : HandOver::Failed;
    if (n == 0) return HandOver::Failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return HandOver::Failed;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, millis_until(deadline)) <= 0 && Clock::now() >= deadline) return HandOver::Failed;
  }
}

}  // namespace

struct SingleInstance::Impl {
  fs::path folder;
  fs::path socket_path;
  int dir_fd = -1;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  ino_t socket_inode = 0;
  bool guarding = false;
  SecondInstanceHandler handler;
  base::JoinHandle listener;

  ~Impl() {
    if (wake_write >= 0) {
      char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_write, &byte, 1);
    }
    if (listener.joinable()) listener.join();
    // Remove the socket while the lock is still held, so a newer instance's socket is never hit.
    struct stat st {};
    if (listen_fd >= 0 && dir_fd >= 0 && ::fstatat(dir_fd, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == socket_inode) {
      ::unlinkat(dir_fd, kSocketName, 0);
    }
    close_fd(listen_fd);
    close_fd(wake_read);
    close_fd(wake_write);
    close_fd(lock_fd);
    close_fd(dir_fd);
  }

  void listen_loop();
};

namespace {

struct Connection {
  int fd = -1;
  Clock::time_point deadline;
  std::string data;
};

}  // namespace

void SingleInstance::Impl::listen_loop() {
  std::vector<Connection> connections;
  auto drop = [&](std::size_t i) {
    close_fd(connections[i].fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_read, POLLIN, 0});
    // Past the limit new peers wait in the backlog until a slot is free.
    const bool accepting = connections.size() < kMaxConnections;
    fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
    int timeout = -1;
    for (const Connection& c : connections) {
      fds.push_back({c.fd, POLLIN, 0});
      int t = millis_until(c.deadline);
      timeout = timeout < 0 ? t : std::min(timeout, t);
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      base::log("dornix", "single-instance listener stopped: " + errno_text(errno));
      break;
    }
    if (r < 0) continue;
    if (fds[0].revents != 0) break;

    // Handle the connections that were polled before accepting new ones (indices stay valid).
    std::vector<bool> done(connections.size(), false);
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      if (fds[i + 2].revents == 0) {
        if (Clock::now() >= c.deadline) done[i] = true;  // a silent peer: dropped
        continue;
      }
      char buffer[65536];
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        done[i] = true;
        continue;
      }
      c.data.append(buffer, static_cast<std::size_t>(n));
      if (c.data.size() < 4) continue;
      const auto* h = reinterpret_cast<const unsigned char*>(c.data.data());
      const std::uint32_t length =
          (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
      if (length > kInstanceMessageLimit || c.data.size() > 4 + std::size_t{length}) {
        done[i] = true;  // oversized, or more than announced
        continue;
      }
      if (c.data.size() < 4 + std::size_t{length}) continue;
      done[i] = true;
      auto message = decode_body(std::string_view(c.data).substr(4));
      if (!message) continue;
      try {
        if (handler) handler(std::move(message->first), std::move(message->second));
      } catch (const std::exception& e) {
        base::log("dornix", std::string("second-launch handler failed: ") + e.what());
      }
      ::send(c.fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (done[i]) drop(i);
    }

    if (accepting && fds[1].revents != 0) {
      while (connections.size() < kMaxConnections) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (!peer_is_us(fd)) {  // another user reached the socket: not to be trusted
          ::close(fd);
          continue;
        }
        connections.push_back(Connection{fd, Clock::now() + kPeerTimeout, {}});
      }
    }
  }
  for (Connection& c : connections) close_fd(c.fd);
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

bool SingleInstance::guarding() const { return impl_->guarding; }
const fs::path& SingleInstance::folder() const { return impl_->folder; }

fs::path SingleInstance::folder_for(std::string_view identifier) {
  if (!valid_identifier(identifier)) return {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return fs::path(runtime) / std::string(identifier);
  return fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::geteuid()));
}

std::string SingleInstance::encode_message(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::json j = {{"args", args}, {"cwd", cwd}};
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  return out + body;
}

SingleInstance::Acquired SingleInstance::acquire(std::string_view identifier, std::vector<std::string> args,
                                                 std::string cwd, SecondInstanceHandler on_second_instance) {
  auto impl = std::make_unique<Impl>();
  auto disabled = [&](const std::string& reason) {
    base::log("dornix", "single-instance guard disabled: " + reason);
    auto off = std::make_unique<Impl>();
    off->folder = impl->folder;
    return Acquired{Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(off)))};
  };

  impl->folder = folder_for(identifier);
  if (impl->folder.empty()) return disabled("the identifier \"" + std::string(identifier) + "\" is not a plain name");
  const std::string folder = impl->folder.native();
  impl->socket_path = impl->folder / kSocketName;
  auto address = socket_address(impl->socket_path);
  if (!address) return disabled("the socket path " + impl->socket_path.native() + " is too long");

  const bool created = ::mkdir(folder.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return disabled("cannot create " + folder + ": " + errno_text(errno));
  // Never follow a link planted in place of the folder.
  impl->dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (impl->dir_fd < 0) return disabled("cannot open " + folder + ": " + errno_text(errno));
  if (created) ::fchmod(impl->dir_fd, 0700);  // whatever the umask left
  struct stat st {};
  if (::fstat(impl->dir_fd, &st) != 0) return disabled("cannot inspect " + folder + ": " + errno_text(errno));
  if (st.st_uid != ::geteuid()) return disabled(folder + " belongs to another user");
  if ((st.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return disabled(folder + " has mode " + mode + ", not 0700");
  }
  impl->lock_fd = ::openat(impl->dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (impl->lock_fd < 0) return disabled("cannot open the lock file: " + errno_text(errno));

  const std::string message = encode_message(args, cwd);
  const bool fits = message.size() - 4 <= kInstanceMessageLimit;
  const auto give_up = Clock::now() + kListenWait;
  for (;;) {
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0) break;  // no instance runs: we are it
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return disabled("cannot take the lock: " + errno_text(errno));
    if (!fits) return disabled("the command line is too long to hand over");
    switch (hand_over(*address, message)) {
      case HandOver::Delivered:
        return Acquired{Role::HandedOver, nullptr};
      case HandOver::Failed:
        return disabled("the running instance did not accept the hand-over");
      case HandOver::NoListener:
        break;
    }
    // The holder of the lock is starting, or ending: ask again shortly.
    if (Clock::now() >= give_up) return disabled("the running instance does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Holding the lock, any socket left here belongs to an instance that has ended.
  if (::unlinkat(impl->dir_fd, kSocketName, 0) != 0 && errno != ENOENT) {
    return disabled("cannot remove the old socket: " + errno_text(errno));
  }
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return disabled("cannot create the socket: " + errno_text(errno));
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return disabled("cannot bind " + impl->socket_path.native() + ": " + errno_text(errno));
  }
  if (::fstatat(impl->dir_fd, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) impl->socket_inode = st.st_ino;
  ::fchmodat(impl->dir_fd, kSocketName, 0600, 0);
  if (::listen(impl->listen_fd, 16) != 0) return disabled("cannot listen: " + errno_text(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return disabled("cannot create a pipe: " + errno_text(errno));
  impl->wake_read = wake[0];
  impl->wake_write = wake[1];
  impl->handler = std::move(on_second_instance);
  Impl* raw = impl.get();
  try {
    impl->listener = base::spawn_named_thread("dornix-single-instance", 512 * 1024, [raw] { raw->listen_loop(); });
  } catch (const base::ThreadError& e) {
    return disabled(std::string("cannot start the listener: ") + e.what());
  }
  impl->guarding = true;
  return Acquired{Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
}

}  // namespace dornix::platform
