#include "platform/tree_cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/pidfd.hpp"

namespace dornix::platform {

namespace {

// dornix-tree-PID-lock-TAG: the process id only tells people whose tree it is (it is that of
// the shell's own PID namespace); the random tag keeps names of shells in different
// namespaces apart.
constexpr std::string_view kNamePrefix = "dornix-tree-";
constexpr std::string_view kLockMark = "-lock-";
constexpr std::size_t kTagDigits = 16;
constexpr int kMakeAttempts = 4;
// How long the start waits for the trees that ended shells left behind to go.
constexpr auto kOrphanEndBudget = std::chrono::seconds(5);

// A path field of /proc/self/mountinfo, whose blanks and backslashes are written as octal.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        const char c = text[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The folder of the shell's own cgroup in the cgroup v2 hierarchy; nothing without one.
std::optional<std::string> own_cgroup_folder() {
  std::string relative;
  {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
      if (line.rfind("0::", 0) == 0) {
        relative = line.substr(3);
        found = true;
        break;
      }
    }
    if (!found || relative.empty() || relative.front() != '/') return std::nullopt;
  }
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    root = unescape_mount_path(root);
    mount_point = unescape_mount_path(mount_point);
    // The mount shows the hierarchy from `root` down; the cgroup must lie below it.
    if (root != "/") {
      if (relative.rfind(root, 0) != 0 || (relative.size() > root.size() && relative[root.size()] != '/')) continue;
      relative = relative.substr(root.size());
    }
    if (relative == "/") relative.clear();
    return mount_point + relative;
  }
  return std::nullopt;
}

// Whether `name` is one that create() makes: the prefix, a process id, kLockMark and
// kTagDigits lower-case hex digits. Names of an older scheme (the prefix and numbers alone)
// carry no lock and so are never judged.
bool is_locked_tree_name(std::string_view name) {
  if (name.rfind(kNamePrefix, 0) != 0) return false;
  name.remove_prefix(kNamePrefix.size());
  const std::size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  name.remove_prefix(digits);
  if (name.rfind(kLockMark, 0) != 0) return false;
  name.remove_prefix(kLockMark.size());
  return name.size() == kTagDigits && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string new_tree_name() {
  std::uint64_t tag = 0;
  if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
    // Only the names' uniqueness rests on it, and a name taken already is tried again.
    static std::atomic<std::uint64_t> counter{0};
    tag = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (counter.fetch_add(1) << 48);
  }
  char hex[kTagDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
  return std::string(kNamePrefix) + std::to_string(::getpid()) + std::string(kLockMark) + hex;
}

}  // namespace

void end_orphaned_tree_cgroups(int parent_fd) {
  UniqueFd fd(::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return;
  fd.release();  // the stream owns it now
  // Each taken lock is held until its cgroup is gone, so that no other start judges it meanwhile.
  std::vector<std::pair<std::string, UniqueFd>> orphaned;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!is_locked_tree_name(name)) continue;
    UniqueFd tree(::openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!tree || ::fstat(tree.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // Held by a running shell, whatever PID namespace it is in.
    if (::flock(tree.get(), LOCK_EX | LOCK_NB) != 0) continue;
    orphaned.emplace_back(name, std::move(tree));
  }
  ::closedir(dir);
  const auto deadline = std::chrono::steady_clock::now() + kOrphanEndBudget;
  for (const auto& [name, tree] : orphaned) {
    (void)end_tree_cgroup(tree.get(), deadline);
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  }
}

namespace {

UniqueFd duplicate_dir(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The whole of a small file of the cgroup folder.
std::optional<std::string> read_small(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

bool write_text(int fd, std::string_view text) {
  for (;;) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n == static_cast<ssize_t>(text.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

TreeCgroup::TreeCgroup(UniqueFd parent_fd, std::string name, UniqueFd dir_fd)
    : parent_fd_(std::move(parent_fd)), name_(std::move(name)), dir_fd_(std::move(dir_fd)) {}

TreeCgroup::~TreeCgroup() {
  dir_fd_.reset();  // let go of the folder before it is removed
  ::unlinkat(parent_fd_.get(), name_.c_str(), AT_REMOVEDIR);
}

std::unique_ptr<TreeCgroup> TreeCgroup::create() {
  const auto folder = own_cgroup_folder();
  if (!folder) return nullptr;
  UniqueFd owned_parent(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned_parent) return nullptr;
  const int parent = owned_parent.get();
  // Moving a process from our cgroup into one below it takes the right to write our own
  // cgroup.procs, which only a cgroup of the user's own gives.
  if (::faccessat(parent, "cgroup.procs", W_OK, AT_EACCESS) != 0) return nullptr;
  static std::once_flag swept;
  std::call_once(swept, [parent] { end_orphaned_tree_cgroups(parent); });

  // Another start may take the lock of a cgroup made a moment ago for an orphan's, before it
  // was taken here, and remove it: then a new one is made.
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const std::string name = new_tree_name();
    if (::mkdirat(parent, name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    // From here on the cgroup is removed again with its object, made or not.
    std::unique_ptr<TreeCgroup> made(
        new TreeCgroup(duplicate_dir(parent), name,
                       UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))));
    if (!made->parent_fd_ || !made->dir_fd_) return nullptr;
    // The lock tells every other start that this tree's shell runs; it goes with the shell.
    if (::flock(made->dir_fd_.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the folder of that name: not one that such a start removed before the lock.
    struct stat held {};
    struct stat named {};
    if (::fstat(made->dir_fd_.get(), &held) != 0 || ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      continue;
    }
    return made;
  }
  return nullptr;
}

int TreeCgroup::open_procs() const { return ::openat(dir_fd_.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC); }

bool TreeCgroup::holds(pid_t pid) const {
  const UniqueFd fd(::openat(dir_fd_.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const auto text = read_small(fd.get());
  if (!text) return false;
  std::istringstream in(*text);
  long long member = 0;
  while (in >> member) {
    if (member == pid) return true;
  }
  return false;
}

namespace {

// The process ids that the cgroup's process list names now; nothing when it cannot be read.
std::optional<std::vector<pid_t>> members_of(int dir_fd) {
  const UniqueFd fd(::openat(dir_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto text = read_small(fd.get());
  if (!text) return std::nullopt;
  std::vector<pid_t> pids;
  std::istringstream in(*text);
  long long pid = 0;
  while (in >> pid) {
    if (pid > 0 && pid <= 0x7fffffff) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

}  // namespace

bool kill_tree_cgroup_members(int dir_fd) {
  const auto listed = members_of(dir_fd);
  if (!listed) return false;
  std::vector<std::pair<pid_t, UniqueFd>> opened;
  for (pid_t pid : *listed) {
    if (UniqueFd fd(sys_pidfd_open(pid)); fd) opened.emplace_back(pid, std::move(fd));
  }
  // A process id still listed after its pidfd was opened is that process's: one that ended
  // and whose id went to a process elsewhere is no longer listed.
  const auto still = members_of(dir_fd);
  if (!still) return false;
  for (const auto& [pid, fd] : opened) {
    if (std::find(still->begin(), still->end(), pid) != still->end()) sys_pidfd_send_signal(fd.get(), SIGKILL);
  }
  return true;
}

bool wait_tree_cgroup_empty(int events_fd, std::chrono::steady_clock::time_point deadline,
                            const std::function<void()>& each_round) {
  for (;;) {
    const auto text = read_small(events_fd);
    // A cgroup removed meanwhile reads ENODEV, and its poll returns at once: the start that
    // made it removes it when this sweep took its lock first. Only an empty one can go.
    if (!text) return errno == ENODEV;
    if (text->find("populated 0") != std::string::npos) return true;
    if (each_round) each_round();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // The file signals each change; the slice covers a change between the read and the poll.
    pollfd p{events_fd, POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
}

bool end_tree_cgroup(int dir_fd, std::chrono::steady_clock::time_point deadline) {
  bool kill_file = false;
  if (const UniqueFd kill_fd(::openat(dir_fd, "cgroup.kill", O_WRONLY | O_CLOEXEC)); kill_fd) {
    kill_file = write_text(kill_fd.get(), "1");
  }
  const UniqueFd events(::openat(dir_fd, "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!events) return false;
  // Without cgroup.kill (kernels before 5.14) each member is killed; what they started
  // meanwhile is in the list on the next round.
  std::function<void()> kill_members;
  if (!kill_file) kill_members = [dir_fd] { (void)kill_tree_cgroup_members(dir_fd); };
  return wait_tree_cgroup_empty(events.get(), deadline, kill_members);
}

}  // namespace dornix::platform
