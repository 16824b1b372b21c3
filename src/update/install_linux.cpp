#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/random.hpp"
#include "platform/unique_fd.hpp"
#include "shell/ipc/bridge_wire.hpp"
#include "update/install.hpp"
#include "update/install_internal.hpp"

namespace fs = std::filesystem;

namespace dornix::update {

namespace {

using platform::UniqueFd;

std::string errno_text(int e) { return std::generic_category().message(e); }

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
base::Expected<UniqueFd> open_parent(int root, const std::vector<std::string>& parts, bool create) {
  UniqueFd current(::dup(root));
  if (!current) return base::Error{"cannot open the new install folder: " + errno_text(errno)};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return base::Error{"cannot create " + parts[i] + ": " + errno_text(errno)};
      fd = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return base::Error{"cannot open the folder " + parts[i] + ": " + errno_text(errno)};
    current = UniqueFd(fd);
  }
  return current;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Expected<void> write_file(archive* in, int parent, const std::string& leaf, mode_t mode, std::uint64_t& written,
                                std::uint64_t max_bytes, const std::string& name) {
  UniqueFd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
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
  // Written back from now on, so that the sync before the swap has little left to wait for.
  (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

UniqueFd open_folder_at(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> folder_names(int dir) {
  std::vector<std::string> names;
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return names;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return names;
  fd.release();  // the stream owns it now
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Removes `name` of `parent` and, when it is a folder, all below it; a link is removed itself,
// never followed. Errors are ignored: what is left is only a stray folder.
void remove_tree_at(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (UniqueFd dir = open_folder_at(parent, name)) {
    for (const auto& child : folder_names(dir.get())) remove_tree_at(dir.get(), child);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// What a folder is, whatever its name: a rename changes neither.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> identity_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> identity_by_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Empties the folder held open as `dir`, then removes `name` of `parent` only while that is
// still the same folder: one put in its place stays.
void remove_held_tree(int parent, const std::string& name, int dir) {
  for (const auto& child : folder_names(dir)) remove_tree_at(dir, child);
  const auto held = identity_of(dir);
  if (held && identity_at(parent, name) == held) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The entry at the relative path `path` below the folder `root`, every folder on the way a
// folder of it and not a link: a link would lead somewhere else of the install, or out of it.
std::optional<struct stat> plain_entry_at(int root, const std::string& path) {
  const auto parts = safe_components(path);
  if (!parts || parts->empty()) return std::nullopt;
  auto parent = open_parent(root, *parts, false);
  struct stat st {};
  if (!parent || ::fstatat(parent->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// A mount's root: it cannot be renamed, so it cannot be swapped out.
bool is_mount_root(int parent, const std::string& name) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx sx {};
  if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
  (void)parent;
  (void)name;
  return false;
#endif
}

// Why this user could not remove the tree `dir` (shown as `shown`) and all in it, or nothing.
std::optional<std::string> why_not_removable(int dir, const std::string& shown, dev_t dev, int depth) {
  if (depth > 128) return shown + " is nested too deep";
  for (const auto& name : folder_names(dir)) {
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return path + ": " + errno_text(errno);
    if (st.st_uid != ::geteuid()) return path + " belongs to another user";
    if (!S_ISDIR(st.st_mode)) continue;
    if (st.st_dev != dev || is_mount_root(dir, name)) return path + " is a mount point";
    if (::faccessat(dir, name.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return path + ": " + errno_text(errno);
    UniqueFd sub = open_folder_at(dir, name);
    if (!sub) return path + ": " + errno_text(errno);
    if (auto why = why_not_removable(sub.get(), path, dev, depth + 1)) return why;
  }
  return std::nullopt;
}

std::string sync_error(const std::string& what, int e) { return "cannot write " + what + " to disk: " + errno_text(e); }

// Every file of the tree, then its folders, the deepest first, are on disk when this returns.
base::Expected<void> sync_tree(int dir, const std::string& shown) {
  for (const auto& name : folder_names(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Error{sync_error(name, errno)};
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub = open_folder_at(dir, name);
      if (!sub) return base::Error{sync_error(name, errno)};
      if (auto done = sync_tree(sub.get(), shown.empty() ? name : shown + "/" + name); !done) return done;
    } else if (S_ISREG(st.st_mode)) {
      UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file || ::fsync(file.get()) != 0)
        return base::Error{sync_error(shown.empty() ? name : shown + "/" + name, errno)};
    }
  }
  if (::fsync(dir) != 0) return base::Error{sync_error(shown.empty() ? "the new install" : shown, errno)};
  return {};
}

// What an update of the install folder FOLDER leaves beside it: ".FOLDER.update-XXXXXX" (the
// new tree while it is unpacked, the old one after the exchange), the same name with ".old"
// (old entries moved aside) and with ".swap" (the journal of a swap without exchange).
enum class Leftover { None, Tree, Trash, Journal };

struct LeftoverName {
  Leftover kind = Leftover::None;
  std::string tree;  // the ".FOLDER.update-XXXXXX" it belongs to
};

LeftoverName parse_leftover(std::string_view name, const std::string& folder) {
  const std::string prefix = "." + folder + ".update-";
  if (name.size() < prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return {};
  for (const char c : name.substr(prefix.size(), 6))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  const std::string tree(name.substr(0, prefix.size() + 6));
  const std::string_view rest = name.substr(tree.size());
  if (rest.empty()) return {Leftover::Tree, tree};
  if (rest == kTrashSuffix) return {Leftover::Trash, tree};
  if (rest == kJournalSuffix) return {Leftover::Journal, tree};
  return {};
}

// A folder of ours by that name, not a link, that no running update holds: opened and locked.
UniqueFd claim_folder(int parent, const std::string& name) {
  UniqueFd dir = open_folder_at(parent, name);
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return {};
  return dir;
}

// The top names of the new tree, as the journal lists them: a count, then each name, each
// ended by a NUL. Nothing when the journal is not whole (cut short while it was written).
std::optional<std::vector<std::string>> read_journal(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > (1 << 20))
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return std::nullopt;
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::size_t count = 0;
  if (fields.empty()) return std::nullopt;
  const auto& head = fields.front();
  if (auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), count);
      ec != std::errc() || p != head.data() + head.size() || count != fields.size() - 1)
    return std::nullopt;
  fields.erase(fields.begin());
  for (const auto& n : fields)
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return std::nullopt;
  return fields;
}

base::Expected<void> write_journal(int parent, const std::string& name, const std::vector<std::string>& names) {
  std::string text = std::to_string(names.size()) + '\0';
  for (const auto& n : names) text += n + '\0';
  UniqueFd fd(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Error{"cannot begin the swap: " + errno_text(errno)};
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error{"cannot begin the swap: " + errno_text(errno)};
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::fsync(parent) != 0) return base::Error{"cannot begin the swap: " + errno_text(errno)};
  return {};
}

bool exists_at(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves the new tree's entries into the install one by one, the executable last, each old
// folder (and each old entry that the new tree does not hold) aside into the trash first; a
// file takes its old namesake's place in one rename. The install folder keeps its name
// throughout and its executable is always there. Taken up again where it stopped, any number
// of times.
base::Expected<void> move_entries(int tree, int install, int trash, const std::vector<std::string>& names,
                                  const InstallHooks& hooks) {
  const auto moved_aside = [](const std::string& name, int e) {
    return base::Error{"cannot move the old " + name + " aside: " + errno_text(e)};
  };
  for (const auto& name : names) {
    struct stat fresh {
    }, old{};
    if (!exists_at(tree, name, fresh)) continue;  // moved in already
    if (exists_at(install, name, old) && (S_ISDIR(fresh.st_mode) || S_ISDIR(old.st_mode))) {
      if (::renameat(install, name.c_str(), trash, name.c_str()) != 0) return moved_aside(name, errno);
    }
    if (::renameat(tree, name.c_str(), install, name.c_str()) != 0)
      return base::Error{"cannot move the new " + name + " in place: " + errno_text(errno)};
    if (hooks.at_step) hooks.at_step("moved " + name);
  }
  const std::set<std::string> wanted(names.begin(), names.end());
  for (const auto& name : folder_names(install)) {
    if (wanted.count(name) == 0 && ::renameat(install, name.c_str(), trash, name.c_str()) != 0)
      return moved_aside(name, errno);
  }
  if (::fsync(install) != 0) return base::Error{sync_error("the install", errno)};
  return {};
}

// Ends a swap whose journal is whole: the rest of the entries moved in, then the journal,
// the emptied tree and the trash removed.
base::Expected<void> finish_swap(int parent, int install, int tree, const std::string& tree_name,
                                 const std::vector<std::string>& names, const InstallHooks& hooks) {
  const std::string trash_name = tree_name + std::string(kTrashSuffix);
  if (::mkdirat(parent, trash_name.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error{"cannot make room for the old install: " + errno_text(errno)};
  UniqueFd trash = open_folder_at(parent, trash_name);
  if (!trash) return base::Error{"cannot make room for the old install: " + errno_text(errno)};
  if (auto moved = move_entries(tree, install, trash.get(), names, hooks); !moved) return moved;
  if (::unlinkat(parent, (tree_name + std::string(kJournalSuffix)).c_str(), 0) != 0 && errno != ENOENT)
    return base::Error{"cannot end the swap: " + errno_text(errno)};
  (void)::fsync(parent);
  if (hooks.at_step) hooks.at_step("swapped");
  remove_held_tree(parent, tree_name, tree);
  remove_held_tree(parent, trash_name, trash.get());
  return {};
}

// tidy_beside_install in the folder open as `parent`, beside its entry `folder`.
base::Expected<bool> tidy_at(const UniqueFd& parent, const std::string& folder, const InstallHooks& hooks) {
  std::map<std::string, std::vector<std::pair<Leftover, std::string>>> by_tree;
  for (const auto& name : folder_names(parent.get())) {
    auto left = parse_leftover(name, folder);
    if (left.kind != Leftover::None) by_tree[left.tree].emplace_back(left.kind, name);
  }
  bool finished = false;
  std::optional<base::Error> failure;
  for (const auto& [tree_name, names] : by_tree) {
    // The tree decides: while an update holds it, nothing of it is touched.
    UniqueFd tree;
    struct stat st {};
    if (exists_at(parent.get(), tree_name, st)) {
      if (!S_ISDIR(st.st_mode)) continue;  // a link or a file posing as ours
      tree = claim_folder(parent.get(), tree_name);
      if (!tree) continue;
    }
    const bool has_journal =
        std::any_of(names.begin(), names.end(), [](const auto& n) { return n.first == Leftover::Journal; });
    if (tree && has_journal) {
      if (auto listed = read_journal(parent.get(), tree_name + std::string(kJournalSuffix))) {
        UniqueFd install = open_folder_at(parent.get(), folder);
        if (!install) {
          failure = base::Error{"cannot open the install to finish its update: " + errno_text(errno)};
          continue;
        }
        if (auto done = finish_swap(parent.get(), install.get(), tree.get(), tree_name, *listed, hooks); !done) {
          failure = done.error();
          continue;
        }
        finished = true;
        continue;
      }
    }
    // Cut short before its swap began, or ended after it: nothing of it is needed.
    for (const auto& [kind, name] : names) {
      if (kind == Leftover::Tree) continue;
      if (!exists_at(parent.get(), name, st) || st.st_uid != ::geteuid()) continue;
      if (kind == Leftover::Journal && S_ISREG(st.st_mode)) ::unlinkat(parent.get(), name.c_str(), 0);
      if (kind == Leftover::Trash && S_ISDIR(st.st_mode)) remove_tree_at(parent.get(), name);
    }
    if (tree) remove_held_tree(parent.get(), tree_name, tree.get());
  }
  if (failure) return *failure;
  return finished;
}

// Whether this user can replace `folder` of `parent`, open as `install`, as a whole. Reads only.
base::Expected<void> check_replaceable_at(int parent, const std::string& folder, int install,
                                          const std::string& shown) {
  const auto refused = [&](const std::string& why) {
    return base::Error{"the install folder " + shown + " cannot be replaced: " + why};
  };
  struct stat install_st {};
  struct stat parent_st {};
  if (::fstat(install, &install_st) != 0 || ::fstat(parent, &parent_st) != 0)
    return base::Error{"the install folder " + shown + " cannot be read: " + errno_text(errno)};
  // The folder holding it gains the new install beside it and loses the old one.
  if (::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0) return refused(errno_text(errno));
  if (install_st.st_uid != ::geteuid()) return refused(shown + " belongs to another user");
  if (install_st.st_dev != parent_st.st_dev || is_mount_root(parent, folder))
    return refused(shown + " is a mount point");
  if (::faccessat(parent, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refused(errno_text(errno));
  if (auto why = why_not_removable(install, shown, install_st.st_dev, 0)) return refused(*why);
  return {};
}

// The install's folder and the one holding it, opened once: every later step acts on these.
struct OpenedInstall {
  UniqueFd parent;
  UniqueFd install;
};

base::Expected<OpenedInstall> open_install(const fs::path& install_dir) {
  OpenedInstall opened;
  opened.parent = UniqueFd(::open(install_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.parent) opened.install = open_folder_at(opened.parent.get(), install_dir.filename().string());
  if (!opened.install)
    return base::Error{"the install folder " + install_dir.string() + " cannot be read: " + errno_text(errno)};
  return opened;
}

}  // namespace

base::Expected<bool> tidy_beside_install(const fs::path& install_dir, const InstallHooks& hooks) {
  UniqueFd parent(::open(install_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return false;
  return tidy_at(parent, install_dir.filename().string(), hooks);
}

base::Expected<bool> tidy_interrupted_updates(const fs::path& install_dir) {
  return tidy_beside_install(install_dir, {});
}

base::Expected<void> check_replaceable(const fs::path& install_dir) {
  auto opened = open_install(install_dir);
  if (!opened) return opened.failure();
  return check_replaceable_at(opened->parent.get(), install_dir.filename().string(), opened->install.get(),
                              install_dir.string());
}

base::Expected<void> unpack_package(std::span<const std::uint8_t> package, int into, std::uint64_t max_bytes) {
  UniqueFd root(::dup(into));
  if (!root) return base::Error{"cannot open the new install folder: " + errno_text(errno)};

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
      if (!parent) return parent.failure();
      if (::linkat(from->get(), target->back().c_str(), parent->get(), parts->back().c_str(), 0) != 0)
        return base::Error{"cannot link " + name + ": " + errno_text(errno)};
      continue;
    }

    switch (type) {
      case AE_IFDIR: {
        auto parent = open_parent(root.get(), *parts, true);
        if (!parent) return parent.failure();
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
        if (!parent) return parent.failure();
        auto done = write_file(in.get(), parent->get(), parts->back(), mode | 0600, written, max_bytes, name);
        if (!done) return done;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(*parts, target))
          return base::Error{"the package holds a link outside its folder: " + name};
        auto parent = open_parent(root.get(), *parts, true);
        if (!parent) return parent.failure();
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
                                     const std::string& executable_name, std::uint64_t max_bytes,
                                     const std::vector<std::string>& required_files) {
  return install_package_with(package, install_dir, executable_name, max_bytes, required_files, {});
}

namespace {

// A new folder beside the install, ".FOLDER.update-XXXXXX", made in the folder open as `parent`
// and locked so that no other start takes it for a leftover.
base::Expected<std::pair<std::string, UniqueFd>> make_tree(int parent, const std::string& folder,
                                                           const std::string& shown) {
  int e = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "." + folder + ".update-" + base::random_hex(3);
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      e = errno;
      if (e == EEXIST) continue;
      break;
    }
    UniqueFd tree = open_folder_at(parent, name);
    if (!tree || ::flock(tree.get(), LOCK_EX) != 0) {
      e = errno;
      if (tree) remove_held_tree(parent, name, tree.get());
      break;
    }
    // Still the folder just made, not one put in its place.
    struct stat st {};
    if (::fstat(tree.get(), &st) == 0 && st.st_uid == ::geteuid() && folder_names(tree.get()).empty())
      return std::pair{std::move(name), std::move(tree)};
    e = EEXIST;
  }
  return base::Error{"cannot create a folder beside " + shown + ": " + errno_text(e)};
}

}  // namespace

base::Expected<void> install_package_with(std::span<const std::uint8_t> package, const fs::path& install_dir,
                                          const std::string& executable_name, std::uint64_t max_bytes,
                                          const std::vector<std::string>& required_files, const InstallHooks& hooks) {
  const std::string folder = install_dir.filename().string();
  const std::string shown = install_dir.string();
  // Opened and checked once; from here on every step acts through these two folders and the
  // new one made in them, never through a path, so that a rename above cannot send one
  // elsewhere.
  auto opened = open_install(install_dir);
  if (!opened) return opened.failure();
  const int parent_fd = opened->parent.get();
  const UniqueFd& install = opened->install;
  if (auto replaceable = check_replaceable_at(parent_fd, folder, install.get(), shown); !replaceable)
    return replaceable;
  struct stat install_st {};
  if (::fstat(install.get(), &install_st) != 0)
    return base::Error{"the install folder " + shown + " cannot be read: " + errno_text(errno)};
  const Identity install_id{install_st.st_dev, install_st.st_ino};
  if (hooks.at_step) hooks.at_step("checked");

  // What earlier updates that were cut short left here.
  (void)tidy_at(opened->parent, folder, {});

  auto made = make_tree(parent_fd, folder, shown);
  if (!made) return made.failure();
  const std::string staging_name = std::move(made->first);
  const UniqueFd tree = std::move(made->second);
  const auto tree_id = identity_of(tree.get());
  const auto fail = [&](base::Error error) -> base::Expected<void> {
    remove_held_tree(parent_fd, staging_name, tree.get());
    return error;
  };
  if (!tree_id) return fail(base::Error{"cannot open the new install folder: " + errno_text(errno)});
  if (hooks.at_step) hooks.at_step("locked");

  auto unpacked = unpack_package(package, tree.get(), max_bytes);
  if (!unpacked) return fail(unpacked.error());
  if (hooks.at_step) hooks.at_step("unpacked");
  const auto exe = plain_entry_at(tree.get(), executable_name);
  if (!exe || !S_ISREG(exe->st_mode) || (exe->st_mode & S_IXUSR) == 0)
    return fail(base::Error{"the package holds no executable " + executable_name});
  for (const auto& name : required_files) {
    if (const auto st = plain_entry_at(tree.get(), name); !st || !S_ISREG(st->st_mode))
      return fail(base::Error{"the package holds no " + name});
  }
  ::fchmod(tree.get(), install_st.st_mode & 07777);
  // On disk before it is swapped in: a power cut after the swap must not leave empty files.
  if (auto synced = sync_tree(tree.get(), ""); !synced) return fail(synced.error());
  if (hooks.at_step) hooks.at_step("synced");

  // Each name beside the other still the folder it was, and the install's path leading to the
  // first: else a rename moved something, and the restart would start another folder's shell.
  const auto in_place = [&](Identity at_folder, Identity at_staging) {
    return identity_at(parent_fd, folder) == at_folder && identity_at(parent_fd, staging_name) == at_staging &&
           identity_by_path(install_dir) == at_folder;
  };
  const base::Error moved{"the install folder " + shown + " or the new one beside it was moved during the update"};
  if (!in_place(install_id, *tree_id)) return fail(moved);

  // One atomic exchange where the file system offers it.
  if (hooks.exchange && ::renameat2(parent_fd, staging_name.c_str(), parent_fd, folder.c_str(), RENAME_EXCHANGE) == 0) {
    if (hooks.at_step) hooks.at_step("exchanged");
    if (!in_place(*tree_id, install_id)) {
      // Exchanged back, each name holds again what it held before; the new tree is removed only
      // once it is back under its own name.
      if (::renameat2(parent_fd, staging_name.c_str(), parent_fd, folder.c_str(), RENAME_EXCHANGE) == 0 &&
          identity_at(parent_fd, staging_name) == tree_id)
        return fail(moved);
      return moved;
    }
    (void)::fsync(parent_fd);
    if (hooks.at_step) hooks.at_step("swapped");
    remove_held_tree(parent_fd, staging_name, install.get());  // the old install
    return {};
  }
  if (hooks.exchange && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return fail(base::Error{"cannot swap in the new install: " + errno_text(errno)});

  // Without it the install folder stays and its entries are replaced, after a journal that
  // lets the next start finish what a kill cut short.
  if (tree_id->dev != install_id.dev)
    return fail(base::Error{"the install folder " + shown + " is not on the file system beside it"});
  // Its entries move out of it, whatever mode the install folder has.
  ::fchmod(tree.get(), 0700);
  std::vector<std::string> names = folder_names(tree.get());
  std::sort(names.begin(), names.end());
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n != executable_name; });
  const std::string journal = staging_name + std::string(kJournalSuffix);
  if (auto begun = write_journal(parent_fd, journal, names); !begun) {
    ::unlinkat(parent_fd, journal.c_str(), 0);
    return fail(begun.error());
  }
  if (hooks.at_step) hooks.at_step("journal");
  // From here on the swap only goes forward: an error leaves it for the next start to finish.
  if (auto swapped = finish_swap(parent_fd, install.get(), tree.get(), staging_name, names, hooks); !swapped)
    return swapped;
  // Replaced whole, but in a folder that the install's path no longer leads to.
  if (identity_by_path(install_dir) != install_id) return moved;
  return {};
}

base::Expected<void> install_verified_package(std::span<const std::uint8_t> package, const InstallTarget& target) {
  return install_package(package, target.install_dir, target.executable_name, target.max_bytes, target.required_files);
}

base::Expected<void> check_can_install(const fs::path& install_dir) {
  if (install_dir.empty()) return base::Error{"the install folder is not known"};
  return check_replaceable(install_dir);
}

std::vector<std::string> required_install_files() {
  return {std::string(shell::kBridgeExtensionFolder) + "/" + std::string(shell::kBridgeExtensionFile)};
}

}  // namespace dornix::update
