#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/install.hpp"

namespace fs = std::filesystem;

namespace dornix::update {

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The components of an entry's path, or none when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Whether a symbolic link at `link` (components) pointing to `target` stays inside the root.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = link.size() - 1;  // the folder holding the link
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Where `target`, read from the folder `from`, leads once the package's own links on the way
// are followed; nothing when it leaves the root or the links go round too long.
std::optional<std::vector<std::string>> resolve_inside(std::vector<std::string> from, std::string_view target,
                                                       const std::map<std::string, std::string>& links, int& hops) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (from.empty()) return std::nullopt;
      from.pop_back();
    } else if (!part.empty() && part != ".") {
      from.emplace_back(part);
      if (auto link = links.find(join(from)); link != links.end()) {
        if (--hops < 0) return std::nullopt;
        from.pop_back();
        auto next = resolve_inside(std::move(from), link->second, links, hops);
        if (!next) return std::nullopt;
        from = std::move(*next);
      }
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return from;
}

// Opens the folder holding the last component, creating the folders on the way when
// `create`, never following a symbolic link.
base::Expected<Fd> open_parent(int root, const std::vector<std::string>& parts, bool create) {
  Fd current(::dup(root));
  if (!current) return base::Error{"cannot open the new install folder: " + errno_text(errno)};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return base::Error{"cannot create " + parts[i] + ": " + errno_text(errno)};
      fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return base::Error{"cannot open the folder " + parts[i] + ": " + errno_text(errno)};
    current = Fd(fd);
  }
  return current;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Expected<void> write_file(archive* in, int parent, const std::string& leaf, mode_t mode, std::uint64_t& written,
                                std::uint64_t max_bytes, const std::string& name) {
  Fd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return base::Error{"cannot create " + name + ": " + errno_text(errno)};
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int rc = archive_read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return base::Error{"the package is damaged at " + name + ": " + archive_error_string(in)};
    if (offset < 0) return base::Error{"the package is damaged at " + name};
    written += size;
    if (written > max_bytes)
      return base::Error{"the package unpacks to more than " + std::to_string(max_bytes) + " bytes"};
    const auto* bytes = static_cast<const char*>(block);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(out.get(), bytes + done, size - done, static_cast<off_t>(offset) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Error{"cannot write " + name + ": " + errno_text(errno)};
      done += static_cast<std::size_t>(n);
    }
  }
  // The size the entry declared, holes at its end included.
  if (::fchmod(out.get(), mode) != 0) return base::Error{"cannot set the mode of " + name + ": " + errno_text(errno)};
  return {};
}

// Removes a folder tree; errors are ignored (what is left is only a stray folder).
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

base::Expected<void> unpack_package(std::span<const std::uint8_t> package, const fs::path& into,
                                    std::uint64_t max_bytes) {
  Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::Error{"cannot open " + into.string() + ": " + errno_text(errno)};

  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (!in) return base::Error{"cannot read the package"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return base::Error{std::string("the package is not a gzip tar archive: ") + archive_error_string(in.get())};

  std::uint64_t declared = 0, written = 0;
  std::map<std::string, std::string> links;  // path in the folder -> target
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return base::Error{std::string("the package is not a valid gzip tar archive: ") + archive_error_string(in.get())};
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    auto parts = safe_components(name);
    if (!parts) return base::Error{"the package holds an entry outside its folder: " + name};
    if (parts->empty()) continue;  // the folder itself

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t mode = archive_entry_perm(entry) & 0755;  // no set-id bits, no write for others

    if (hardlink != nullptr) {
      auto target = safe_components(hardlink);
      if (!target || target->empty()) return base::Error{"the package holds a link outside its folder: " + name};
      auto from = open_parent(root.get(), *target, false);
      if (!from) return base::Error{"the package holds a link to a missing file: " + name};
      struct stat st {};
      if (::fstatat(from->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return base::Error{"the package holds a link to a missing file: " + name};
      auto parent = open_parent(root.get(), *parts, true);
      if (!parent) return base::Error{parent.error()};
      if (::linkat(from->get(), target->back().c_str(), parent->get(), parts->back().c_str(), 0) != 0)
        return base::Error{"cannot link " + name + ": " + errno_text(errno)};
      continue;
    }

    switch (type) {
      case AE_IFDIR: {
        auto parent = open_parent(root.get(), *parts, true);
        if (!parent) return base::Error{parent.error()};
        if (::mkdirat(parent->get(), parts->back().c_str(), mode | 0700) != 0) {
          if (errno != EEXIST) return base::Error{"cannot create " + name + ": " + errno_text(errno)};
          struct stat st {};
          if (::fstatat(parent->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return base::Error{"the package holds " + name + " twice"};
        }
        break;
      }
      case AE_IFREG: {
        if (archive_entry_size_is_set(entry)) {
          const auto size = archive_entry_size(entry);
          declared += size > 0 ? static_cast<std::uint64_t>(size) : 0;
          if (declared > max_bytes)
            return base::Error{"the package unpacks to more than " + std::to_string(max_bytes) + " bytes"};
        }
        auto parent = open_parent(root.get(), *parts, true);
        if (!parent) return base::Error{parent.error()};
        auto done = write_file(in.get(), parent->get(), parts->back(), mode | 0600, written, max_bytes, name);
        if (!done) return done;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(*parts, target))
          return base::Error{"the package holds a link outside its folder: " + name};
        auto parent = open_parent(root.get(), *parts, true);
        if (!parent) return base::Error{parent.error()};
        if (::symlinkat(target, parent->get(), parts->back().c_str()) != 0)
          return base::Error{"cannot create the link " + name + ": " + errno_text(errno)};
        links.emplace(join(*parts), target);
        break;
      }
      default:
        return base::Error{"the package holds a device, FIFO or socket: " + name};
    }
  }
  // Each link stays inside on its own; followed through one another they must as well, in
  // whatever order the archive held them.
  for (const auto& [path, target] : links) {
    auto from = *safe_components(path);
    from.pop_back();
    int hops = 40;
    if (!resolve_inside(std::move(from), target, links, hops))
      return base::Error{"the package holds a link outside its folder: " + path};
  }
  return {};
}

base::Expected<void> install_package(std::span<const std::uint8_t> package, const fs::path& install_dir,
                                     const std::string& executable_name, std::uint64_t max_bytes) {
  const fs::path parent = install_dir.parent_path();
  const std::string folder = install_dir.filename().string();
  struct stat install_st {};
  if (::stat(install_dir.c_str(), &install_st) != 0 || !S_ISDIR(install_st.st_mode))
    return base::Error{"the install folder " + install_dir.string() + " cannot be read: " + errno_text(errno)};
  if (::access(parent.c_str(), W_OK) != 0)
    return base::Error{"the install folder " + install_dir.string() + " cannot be replaced: " + errno_text(errno)};

  std::string staging_template = (parent / ("." + folder + ".update-XXXXXX")).string();
  if (::mkdtemp(staging_template.data()) == nullptr)
    return base::Error{"cannot create a folder beside " + install_dir.string() + ": " + errno_text(errno)};
  const fs::path staging = staging_template;

  auto unpacked = unpack_package(package, staging, max_bytes);
  if (!unpacked) {
    remove_tree(staging);
    return unpacked;
  }
  struct stat exe {};
  const fs::path new_exe = staging / executable_name;
  if (::lstat(new_exe.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || (exe.st_mode & S_IXUSR) == 0) {
    remove_tree(staging);
    return base::Error{"the package holds no executable " + executable_name};
  }
  ::chmod(staging.c_str(), install_st.st_mode & 07777);

  // One atomic exchange where the file system offers it; else two renames, undone on failure.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) {
    remove_tree(staging);  // now the old install
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    const int e = errno;
    remove_tree(staging);
    return base::Error{"cannot swap in the new install: " + errno_text(e)};
  }
  const fs::path old = staging.string() + ".old";
  if (::rename(install_dir.c_str(), old.c_str()) != 0) {
    const int e = errno;
    remove_tree(staging);
    return base::Error{"cannot move the old install aside: " + errno_text(e)};
  }
  if (::rename(staging.c_str(), install_dir.c_str()) != 0) {
    const int e = errno;
    ::rename(old.c_str(), install_dir.c_str());
    remove_tree(staging);
    return base::Error{"cannot move the new install in place: " + errno_text(e)};
  }
  remove_tree(old);
  return {};
}

base::Expected<void> install_verified_package(std::span<const std::uint8_t> package, const InstallTarget& target) {
  return install_package(package, target.install_dir, target.executable_name, target.max_bytes);
}

}  // namespace dornix::update
