// Installing packages made here with libarchive: a good one is swapped in whole; every unsafe
// or oversized one is refused and leaves the running install exactly as it was; an install
// killed at any step leaves a runnable install that the next start finishes or clears.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update/install_internal.hpp"

namespace dornix::update {
namespace {

namespace fs = std::filesystem;

// One entry of a package to build. The helpers below fill it by position, so the order of the
// fields matters to them; `link` is read for a symlink or when `hard` is set, and `data` reaches
// the archive as the entry's body.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;  // symlink target, or hard-link target when `hard`
  bool hard = false;
  mode_t perm = 0644;
};

Entry file(std::string path, std::string data, mode_t perm = 0644) {
  return {std::move(path), AE_IFREG, std::move(data), "", false, perm};
}
Entry folder(std::string path) { return {std::move(path), AE_IFDIR, "", "", false, 0755}; }
Entry symlink(std::string path, std::string target) {
  return {std::move(path), AE_IFLNK, "", std::move(target), false, 0777};
}
// A hard link is a regular entry with `hard` set. Its target is named from the package's root,
// while a symlink's is relative to the link's own folder: compare copy.html and latest in good().
Entry hardlink(std::string path, std::string target) {
  return {std::move(path), AE_IFREG, "", std::move(target), true, 0644};
}
Entry special(std::string path, mode_t type) { return {std::move(path), type, "", "", false, 0644}; }

// Writes the entries, in the order given, as a gzipped tar into memory. Order is part of what the
// tests check: a link can come before or after what it points to, and a bad entry after good ones.
std::vector<std::uint8_t> make_package(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out(4 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.perm);
    if (e.hard) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
      if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
      archive_entry_set_size(entry, static_cast<std::int64_t>(e.type == AE_IFREG ? e.data.size() : 0));
    }
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so `used` is not final until
  // then; cutting the buffer earlier would lose the tail.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// gzip of raw bytes: for tar streams written by hand.
std::vector<std::uint8_t> gzip(const std::string& bytes) {
  std::vector<std::uint8_t> out(bytes.size() + (1 << 16));
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format writes the body of a single entry unchanged, with no tar header of its own, so
  // the handmade tar stream is all that the gzip holds.
  archive_write_set_format_raw(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_pathname(entry, "raw");
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// One ustar header block claiming `size` bytes of data.
std::string ustar_header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  // Numbers are octal text padded with zeros to one less than the field's width; the last byte
  // stays NUL from the fill. Mode 0644 becomes "0000644", and 5 GiB, which is 5 * 8^10, becomes
  // "50000000000", which just fits the 11 digits of the size field.
  auto field = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    h.replace(at, width - 1, buf);
  };
  field(100, 8, 0644);
  field(108, 8, 0);
  field(116, 8, 0);
  field(124, 12, size);
  field(136, 12, 0);
  // The checksum is the sum of all 512 bytes with its own field counted as blanks, so the blanks
  // go in first and the sum is taken last, when all other fields are set.
  h.replace(148, 8, "        ");
  h[156] = '0';
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  // Six octal digits and a NUL replace seven of the eight blanks; the last blank stays as the
  // field's end. The sum cannot exceed 512 * 255 = 130,560, octal 377000, so six digits are
  // enough.
  h.replace(148, 7, std::string(buf, 6) + '\0');
  return h;
}

// Every file below `root`, with its content (links as "-> target").
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    // The link test has to come first, as is_regular_file() follows links and would record the
    // target's content. The walk itself does not enter linked folders. Folders get an entry too,
    // so an empty one left behind shows in a comparison.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = test::read_file(it->path());
    else
      out[rel] = "<dir>";
  }
  return out;
}

using test::write_file;

class InstallFixture : public ::testing::Test {
 protected:
  // Lays out an old install as the sole content of a temporary folder, so that whatever an update
  // leaves beside it can be seen, and records it in `before_` for comparison.
  void SetUp() override {
    install_ = dir_.path() / "Dornix";
    write_file(install_ / "dornix", "old shell");
    fs::permissions(install_ / "dornix", fs::perms::owner_all);
    write_file(install_ / "dornix-backend", "old backend");
    write_file(install_ / "resources" / "dist" / "index.html", "old page");
    before_ = snapshot(install_);
  }
  // Only the install and nothing else is left beside it.
  void expect_untouched() {
    EXPECT_EQ(snapshot(install_), before_);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir_.path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, (std::vector<std::string>{"Dornix"}));
  }

  std::vector<Entry> good() const {
    // Tests rely on the shell being entry 0: one changes its path and mode, another erases it.
    // "resources/dist" has no entry of its own, so the installer must create it on the way, and
    // the hard link comes after the file it names.
    return {file("dornix", "new shell", 0755),
            file("dornix-backend", "new backend", 0755),
            folder("resources/"),
            file("resources/dist/index.html", "new page"),
            symlink("resources/dist/latest", "index.html"),
            hardlink("resources/dist/copy.html", "resources/dist/index.html")};
  }

  // What the good package leaves, installed once into a folder of its own.
  std::map<std::string, std::string> installed_good() const {
    // A separate folder keeps the fixture's own install out of it. ASSERT cannot be used in a
    // function that returns a value, hence EXPECT below.
    test::TempDir other;
    write_file(other.path() / "Dornix" / "dornix", "old shell");
    EXPECT_TRUE(install_package(make_package(good()), other.path() / "Dornix", "dornix"));
    return snapshot(other.path() / "Dornix");
  }
  std::set<std::string> beside() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }

  test::TempDir dir_;
  fs::path install_;
  std::map<std::string, std::string> before_;
};

TEST_F(InstallFixture, GoodPackageIsSwappedIn) {
  auto done = install_package(make_package(good()), install_, "dornix");
  ASSERT_TRUE(done) << done.error();
  auto after = snapshot(install_);
  EXPECT_EQ(after["dornix"], "new shell");
  EXPECT_EQ(after["dornix-backend"], "new backend");
  EXPECT_EQ(after["resources/dist/index.html"], "new page");
  EXPECT_EQ(after["resources/dist/latest"], "-> index.html");
  EXPECT_EQ(after["resources/dist/copy.html"], "new page");
  EXPECT_TRUE((fs::status(install_ / "dornix").permissions() & fs::perms::owner_exec) != fs::perms::none);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir_.path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, (std::vector<std::string>{"Dornix"}));  // the old install is gone
}

TEST_F(InstallFixture, DotSlashPrefixesAndSetIdBitsAreHarmless) {
  auto entries = good();
  entries[0].path = "./dornix";
  // Set-user-id plus read, write and execute for all: the installed file must have lost both the
  // set-user-id bit and the others' write bit, and "./dornix" must be found as "dornix".
  entries[0].perm = 04777;
  ASSERT_TRUE(install_package(make_package(entries), install_, "dornix"));
  const auto perms = fs::status(install_ / "dornix").permissions();
  EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::others_write), fs::perms::none);
}

TEST_F(InstallFixture, EveryRequiredFileMustBeAFileInThePackage) {
  const std::vector<std::string> required = {"web-extension/dornix-bridge.so"};
  // Missing, a folder or a link in its place, or in its folder's place (the file beside the
  // executable then stands in for it): refused, and the install stays.
  for (const auto& stand_in : std::vector<std::vector<Entry>>{
           {},
           {file("dornix-bridge.so", "beside the executable")},
           {folder("web-extension/")},
           {folder("web-extension/dornix-bridge.so/")},
           {folder("web-extension/"), symlink("web-extension/dornix-bridge.so", "../dornix")},
           {file("web-extension", "a file")},
           {file("dornix-bridge.so", "beside the executable"), symlink("web-extension", ".")},
       }) {
    auto entries = good();
    entries.insert(entries.end(), stand_in.begin(), stand_in.end());
    auto done = install_package(make_package(entries), install_, "dornix", kMaxUnpackedBytes, required);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the package holds no web-extension/dornix-bridge.so");
    expect_untouched();
  }
  auto entries = good();
  entries.push_back(folder("web-extension/"));
  entries.push_back(file("web-extension/dornix-bridge.so", "new extension"));
  auto done = install_package(make_package(entries), install_, "dornix", kMaxUnpackedBytes, required);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(snapshot(install_)["web-extension/dornix-bridge.so"], "new extension");
}

TEST_F(InstallFixture, UnsafePackagesAreRefusedAndTheInstallStays) {
  struct Case {
    const char* name;
    Entry bad;
    const char* error_part;
  } cases[] = {
      {"parent_path", file("../x", "evil"), "outside its folder"},
      {"nested_parent_path", file("resources/../../x", "evil"), "outside its folder"},
      {"absolute_path", file("/etc/x", "evil"), "outside its folder"},
      {"symlink_to_root", symlink("root", "/"), "link outside its folder"},
      {"symlink_climbing_out", symlink("resources/up", "../../x"), "link outside its folder"},
      {"hard_link_outside", hardlink("passwd", "../../etc/passwd"), "link outside its folder"},
      {"hard_link_absolute", hardlink("passwd", "/etc/passwd"), "link outside its folder"},
      {"char_device", special("null", AE_IFCHR), "device, FIFO or socket"},
      {"block_device", special("disk", AE_IFBLK), "device, FIFO or socket"},
      {"fifo", special("pipe", AE_IFIFO), "device, FIFO or socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = good();
    // Placed third, after the shell and the backend, so that valid entries precede the bad one and
    // the refusal has to clear whatever was unpacked before it.
    entries.insert(entries.begin() + 2, c.bad);
    auto done = install_package(make_package(entries), install_, "dornix");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
    expect_untouched();
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x"));
  }
}

TEST_F(InstallFixture, WritingThroughALinkIsRefused) {
  // A link that stays inside, then an entry that would be written through it.
  auto entries = good();
  // Alone this link would be accepted, like "dist" in the next test; the refusal has to come from
  // the file placed below it.
  entries.push_back(symlink("alias", "resources"));
  entries.push_back(file("alias/dist/evil", "evil"));
  ASSERT_FALSE(install_package(make_package(entries), install_, "dornix"));
  expect_untouched();
}

TEST_F(InstallFixture, LinksFollowedThroughOneAnotherStayInside) {
  // Each link alone stays inside; "resources/up" leads to the top, so "out" leads above it.
  const std::vector<Entry> climbing = {symlink("resources/up", ".."), symlink("out", "resources/up/..")};
  // This pair never resolves: a leads to b/x and b leads back to a, so a becomes a/x, then a/x/x
  // and so on. The check must still come to an end, and it reports the pair as a link outside the
  // folder.
  const std::vector<Entry> looping = {symlink("a", "b/x"), symlink("b", "a")};
  // The climbing pair is tried in both orders: with "out" first, the link it passes through is not
  // there yet, so a check made at that moment alone would miss it.
  for (const auto& extra : {climbing, std::vector<Entry>(climbing.rbegin(), climbing.rend()), looping}) {
    auto entries = good();
    entries.insert(entries.end(), extra.begin(), extra.end());
    auto done = install_package(make_package(entries), install_, "dornix");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("link outside its folder"), std::string::npos) << done.error();
    expect_untouched();
  }
  // Through a link that stays inside, a chain is fine.
  auto entries = good();
  entries.push_back(symlink("dist", "resources/dist"));
  // "page" resolves through the link "dist" to resources/dist/index.html, and the snapshot shows
  // its target stored as written, not resolved.
  entries.push_back(symlink("page", "dist/index.html"));
  auto done = install_package(make_package(entries), install_, "dornix");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(snapshot(install_)["page"], "-> dist/index.html");
}

TEST_F(InstallFixture, DeclaredSizeAboveTheFixedBoundIsRefusedBeforeReading) {
  // The header claims 5 GiB; only a block of it follows.
  const std::string stream = ustar_header("dornix", std::uint64_t{5} << 30) + std::string(512, 'x');
  // No bound is passed, so the default applies. Nearly all of the claimed data is absent, so an
  // install that read first would meet the end of the stream rather than the size bound.
  auto done = install_package(gzip(stream), install_, "dornix");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("more than"), std::string::npos) << done.error();
  expect_untouched();
}

TEST_F(InstallFixture, TotalSizeAboveTheBoundIsRefused) {
  auto entries = good();
  // 600 bytes each: either file alone stays below 1000, and together they pass it, so the bound
  // has to apply to the running total.
  entries.push_back(file("big1", std::string(600, 'a')));
  entries.push_back(file("big2", std::string(600, 'b')));
  auto done = install_package(make_package(entries), install_, "dornix", 1000);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("more than 1000 bytes"), std::string::npos) << done.error();
  expect_untouched();
}

TEST_F(InstallFixture, DamagedOrWrongPackagesAreRefused) {
  auto truncated = make_package(good());
  // Cut in half, the package still begins as valid gzip, so this is a stream that ends too early,
  // while the text in `not_archive` is no archive from its first byte.
  truncated.resize(truncated.size() / 2);
  auto no_shell = good();
  no_shell.erase(no_shell.begin());
  const std::vector<std::uint8_t> not_archive = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  for (const auto& package : {truncated, make_package(no_shell), not_archive}) {
    ASSERT_FALSE(install_package(package, install_, "dornix"));
    expect_untouched();
  }
}

TEST_F(InstallFixture, UnwritableInstallLocationIsAnError) {
  // Run as an unprivileged user, for whom the folder holding the install is read-only.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const auto package = make_package(good());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped the process may no longer change its
    // group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (geteuid() != 0 && ::access(dir_.path().c_str(), W_OK) == 0) _exit(4);  // owner: make it read-only
    auto done = install_package(package, install_, "dornix");
    // The exit code carries the result to the parent: 0 for the expected refusal, 1 if it
    // installed, 2 for some other error, 3 if root could not be dropped and 4 if this user can
    // write to the folder.
    _exit(done ? 1 : (done.error().find("cannot be replaced") != std::string::npos ? 0 : 2));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) {
    // A user who owns the folder can make it read-only for itself, so the check runs here instead.
    // The rights are given back before the assertion, since ASSERT returns at once and the folder
    // must still be removable.
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto done = install_package(package, install_, "dornix");
    fs::permissions(dir_.path(), fs::perms::owner_all);
    ASSERT_FALSE(done);
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  expect_untouched();
}

// Whether a user may replace an install as a whole, asked as that user: the tests run as root
// here, so a child drops to a test user (a user runs as itself and skips what needs root).
// Where the answer is no, the install itself refuses too and leaves all as it was; before, a
// root-owned install in the user's folder was swapped and its old tree left beside it for good.
TEST(Replaceable, OnlyAnInstallThatIsTheUsersOwnWholeInAWritablePlace) {
  constexpr uid_t kUser = 4242;
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kUser : ::geteuid();
  enum class Mount { None, ReadOnlyParent, InstallOnItself };
  struct Case {
    const char* name;
    bool needs_root;
    Mount mount;
    // Runs after the whole folder was given to the user, so a case that arranges something takes
    // one thing away from an install that could otherwise be replaced.
    std::function<void(const fs::path& dir, const fs::path& install)> arrange;
    std::string refusal;  // after "cannot be replaced: ", {install} standing for the folder; empty: replaceable
  };
  const auto give_all = [](const fs::path& to, uid_t uid) {
    ASSERT_EQ(::lchown(to.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(to)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
  };
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const Case cases[] = {
      {"the user's own", false, Mount::None, nothing, ""},
      {"root's install in the user's folder", true, Mount::None,
       [&](const fs::path&, const fs::path& install) { give_all(install, 0); }, "{install} belongs to another user"},
      {"one file of root's inside", true, Mount::None,
       [](const fs::path&, const fs::path& install) {
         ASSERT_EQ(::chown((install / "resources" / "dist" / "index.html").c_str(), 0, 0), 0);
       },
       "{install}/resources/dist/index.html belongs to another user"},
      {"a folder inside that cannot be emptied", false, Mount::None,
       [](const fs::path&, const fs::path& install) { ASSERT_EQ(::chmod((install / "resources").c_str(), 0555), 0); },
       "{install}/resources: Permission denied"},
      {"a folder holding it that cannot be written", false, Mount::None,
       [](const fs::path& dir, const fs::path&) { ASSERT_EQ(::chmod(dir.c_str(), 0555), 0); }, "Permission denied"},
      {"a read-only mount", true, Mount::ReadOnlyParent, nothing, "Read-only file system"},
      {"an install that is a mount of its own", true, Mount::InstallOnItself, nothing, "{install} is a mount point"},
  };
  std::vector<std::string> not_here;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      not_here.push_back(std::string(c.name) + " (needs root)");
      continue;
    }
    test::TempDir dir;
    const fs::path install = dir.path() / "Dornix";
    write_file(install / "dornix", "old shell");
    fs::permissions(install / "dornix", fs::perms::owner_all);
    write_file(install / "resources" / "dist" / "index.html", "old page");
    give_all(dir.path(), user);
    c.arrange(dir.path(), install);
    const auto before = snapshot(install);
    const auto package = make_package({file("dornix", "new shell", 0755), file("resources/dist/index.html", "new")});

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      // Mounts are made in a mount namespace of the child's own, so they vanish with it and the
      // parent keeps seeing the plain folders. This runs before root is dropped, because a mount
      // needs its rights.
      const auto mounted = [&]() -> bool {
        if (c.mount == Mount::None) return true;
        const fs::path& at = c.mount == Mount::ReadOnlyParent ? dir.path() : install;
        // A new namespace can still share mount events with the old one; making all mounts private
        // stops the bind mounts from spreading back. Binding a folder onto itself turns it into a
        // mount point without changing its content.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
          return false;
        // Read-only takes a second call: the flag is applied by a remount of the bind mount, not
        // by the call that creates it.
        return c.mount != Mount::ReadOnlyParent ||
               ::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
      };
      if (!mounted()) _exit(77);
      // Supplementary groups and the group ids are dropped before the user ids, as the rights to
      // change them go with the latter. Real, effective and saved ids are all set, so root cannot
      // be regained.
      if (root &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
        _exit(3);
      // Both are asked in the same state: the check must predict the installer's refusal word for
      // word. Their texts travel as two lines, which the parent splits at the first newline.
      auto checked = check_replaceable(install);
      auto installed = install_package(package, install, "dornix");
      const std::string text = (checked ? "ok" : checked.error()) + '\n' + (installed ? "ok" : installed.error());
      _exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // Reads until the end of the pipe, which comes when the child exits, since the parent has
    // closed its own write end. Reading before waitpid() keeps a long message from blocking the
    // child on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(dir.path().c_str(), 0700);  // so that the folder can be removed
    ::chmod((install / "resources").c_str(), 0755);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      not_here.push_back(std::string(c.name) + " (no mount here)");
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    const auto newline = text.find('\n');
    const std::string checked = text.substr(0, newline), installed = text.substr(newline + 1);
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path())) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"Dornix"}));
    if (c.refusal.empty()) {
      EXPECT_EQ(checked, "ok");
      EXPECT_EQ(installed, "ok");
      EXPECT_EQ(test::read_file(install / "dornix"), "new shell");
      continue;
    }
    std::string expected = "the install folder " + install.string() + " cannot be replaced: " + c.refusal;
    if (const auto at = expected.find("{install}"); at != std::string::npos) expected.replace(at, 9, install.string());
    EXPECT_EQ(checked, expected);
    EXPECT_EQ(installed, expected);
    EXPECT_EQ(snapshot(install), before);
  }
  if (!not_here.empty()) {
    std::string names;
    for (const auto& n : not_here) names += (names.empty() ? "" : ", ") + n;
    GTEST_SKIP() << "not checked here: " << names;
  }
}

// Folders and files that earlier updates left beside the install, and look-alikes that are not
// ours to remove. Both the start and the next install clear the first kind only.
TEST_F(InstallFixture, LeftoversOfInterruptedUpdatesAreRemovedAndNothingElse) {
  // Lies next to the test's folder, not in it, so the links below lead out of the place being
  // tidied; it has to be removed by hand at the end.
  const fs::path outside = dir_.path().parent_path() / (dir_.path().filename().string() + "-outside");
  struct Scene {
    int held = -1;
    ~Scene() {
      if (held >= 0) ::close(held);
    }
  };
  const auto arrange = [&](Scene& scene) {
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename() != "Dornix") fs::remove_all(e.path());
    fs::remove_all(outside);
    write_file(outside / "precious", "keep me");
    write_file(dir_.path() / ".Dornix.update-AbC123" / "resources" / "dist" / "index.html", "half unpacked");
    write_file(dir_.path() / ".Dornix.update-AbC123" / "dornix", "half");
    write_file(dir_.path() / ".Dornix.update-AbC123.old" / "dornix", "old tree");
    // The length is explicit because the text holds NULs: "1", NUL, "dornix", NUL is 9 bytes. No
    // tree named Zz9999 exists, so there is nothing to finish and the file is plain litter.
    write_file(dir_.path() / ".Dornix.update-Zz9999.swap", std::string("1\0dornix\0", 9));
    write_file(dir_.path() / ".Dornix.update-Inner1" / "x", "x");
    // A link inside a leftover must be removed as a link; following it would delete "precious".
    fs::create_directory_symlink(outside, dir_.path() / ".Dornix.update-Inner1" / "through");
    fs::create_directory_symlink(outside, dir_.path() / ".Dornix.update-Link01");
    write_file(dir_.path() / ".Dornix.update-Held01" / "dornix", "a running update's");
    // The lock marks the folder as in use. flock() belongs to the open file, so a lock attempt
    // through another open of the folder conflicts with this one even within the same process.
    scene.held = ::open((dir_.path() / ".Dornix.update-Held01").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(scene.held, LOCK_EX), 0);
    // Names that miss the pattern by one point each: eight or five characters instead of six,
    // another install's name, no leading dot, and an ending other than ".old".
    for (const char* other : {".Dornix.update-toolong7", ".Dornix.update-AbC12", ".Other.update-abc123",
                              "Dornix.update-abc123", ".Dornix.update-AbC123.older"})
      write_file(dir_.path() / other / "f", "not ours");
  };
  const std::set<std::string> stay = {"Dornix",
                                      ".Dornix.update-Link01",
                                      ".Dornix.update-Held01",
                                      ".Dornix.update-toolong7",
                                      ".Dornix.update-AbC12",
                                      ".Other.update-abc123",
                                      "Dornix.update-abc123",
                                      ".Dornix.update-AbC123.older"};
  {
    SCOPED_TRACE("at start");
    Scene scene;
    arrange(scene);
    auto tidied = tidy_interrupted_updates(install_);
    ASSERT_TRUE(tidied) << tidied.error();
    // False says that no half-done swap was finished: clearing litter alone does not count, even
    // with a .swap file among it.
    EXPECT_FALSE(*tidied);
    EXPECT_EQ(beside(), stay);
    EXPECT_EQ(snapshot(install_), before_);
    EXPECT_EQ(test::read_file(outside / "precious"), "keep me");
  }
  {
    SCOPED_TRACE("before the next unpack");
    Scene scene;
    arrange(scene);
    auto done = install_package(make_package(good()), install_, "dornix");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(beside(), stay);
    EXPECT_EQ(test::read_file(outside / "precious"), "keep me");
  }
  fs::remove_all(outside);
}

TEST_F(InstallFixture, LeftoversOfAnotherUserStay) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  write_file(dir_.path() / ".Dornix.update-Other1" / "dornix", "theirs");
  write_file(dir_.path() / ".Dornix.update-Other1.swap", std::string("1\0dornix\0", 9));
  // Changing the owner needs root, and root could remove these entries all the same, so what keeps
  // them is their owner and not a missing permission.
  ASSERT_EQ(::chown((dir_.path() / ".Dornix.update-Other1").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir_.path() / ".Dornix.update-Other1.swap").c_str(), 65534, 65534), 0);
  auto tidied = tidy_interrupted_updates(install_);
  ASSERT_TRUE(tidied) << tidied.error();
  EXPECT_EQ(beside(), (std::set<std::string>{"Dornix", ".Dornix.update-Other1", ".Dornix.update-Other1.swap"}));
  EXPECT_EQ(snapshot(install_), before_);
}

// A racer of the same user moves a folder while the install runs: the install folder, the one
// holding it, or the new tree beside it, at each step from the check to the swap, putting
// look-alikes in their place. The update fails, the folder that was checked holds its old install
// whole (or the new one whole, once a swap without exchange has begun), and nothing is written
// into the look-alikes. Unpacked by path, the package went into a look-alike while the locked
// tree stayed empty, and that empty tree was swapped in and reported installed.
TEST_F(InstallFixture, AFolderMovedDuringTheInstallFailsItAndNothingIsWrittenElsewhere) {
  enum class Moved { Above, Install, Tree };
  struct Case {
    Moved moved;
    std::string step;
    bool exchange;
    bool replaced = false;  // the checked folder ends up holding the new install
  };
  std::vector<Case> cases;
  // Four steps by three folders, less the tree at "checked", makes 11 cases for each way of
  // swapping, 22 in all; the three below bring it to 25. At "checked" the tree is left out, as the
  // racer needs one to move.
  for (const bool exchange : {true, false}) {
    for (const char* step : {"checked", "locked", "unpacked", "synced"}) {
      for (const Moved moved : {Moved::Above, Moved::Install, Moved::Tree})
        if (moved != Moved::Tree || std::string(step) != "checked") cases.push_back({moved, step, exchange});
    }
  }
  // These steps belong to one way of swapping each. Moved after the exchange, the checked folder
  // is still expected to hold the old install, so the swap has to be undone; once the journal step
  // is reached without exchange, the new install is expected there instead.
  cases.push_back({Moved::Above, "exchanged", true});
  cases.push_back({Moved::Above, "journal", false, true});
  cases.push_back({Moved::Install, "journal", false, true});

  const auto after_good = installed_good();
  const auto package = make_package(good());
  const auto under = [](const std::string& prefix, const std::map<std::string, std::string>& tree) {
    std::map<std::string, std::string> out = {{prefix, "<dir>"}};
    for (const auto& [path, content] : tree) out[prefix + "/" + path] = content;
    return out;
  };
  // The update's trees beside the install in `dir`.
  const auto trees_in = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".Dornix.update-", 0) == 0 && name.size() == std::string(".Dornix.update-").size() + 6)
        out.push_back(name);
    }
    return out;
  };
  for (const auto& c : cases) {
    const char* what[] = {"the folder above", "the install", "the new tree"};
    SCOPED_TRACE(std::string(what[static_cast<int>(c.moved)]) + " moved at " + c.step +
                 (c.exchange ? ", exchange" : ", no exchange"));
    const fs::path root = dir_.path() / "race";
    fs::remove_all(root);
    const fs::path top = root / "top", install = top / "Dornix";
    write_file(install / "dornix", "old shell");
    fs::permissions(install / "dornix", fs::perms::owner_all);
    write_file(install / "dornix-backend", "old backend");
    write_file(install / "resources" / "dist" / "index.html", "old page");
    const auto before = snapshot(install);

    // All that the race root should hold at the end, but the old install, and where that is.
    std::map<std::string, std::string> expected;
    std::string old_at;
    // Makes the racer act once even if a step is reported again, and the ASSERT after the install
    // proves that the named step was reached at all.
    bool raced = false;
    InstallHooks hooks;
    hooks.exchange = c.exchange;
    // Called by the installer in the middle of its work, so the move falls exactly between two of
    // its steps. It also records what should be left, as that depends on the case.
    hooks.at_step = [&](const std::string& step) {
      if (step != c.step || raced) return;
      raced = true;
      const auto look_alike = [&](const fs::path& at) {
        write_file(at / "dornix", "look-alike");
        expected[at.lexically_relative(root).string()] = "<dir>";
        expected[(at / "dornix").lexically_relative(root).string()] = "look-alike";
      };
      switch (c.moved) {
        case Moved::Above:
          // Paths below `top` now lead to the look-alike, while a descriptor opened earlier would
          // still refer to the moved folder; that difference is what the install has to notice.
          fs::rename(top, root / "top.moved");
          look_alike(install);
          // The new tree's name too, where its path leads now.
          for (const auto& tree : trees_in(root / "top.moved")) {
            fs::create_directory(top / tree);
            expected["top/" + tree] = "<dir>";
          }
          expected["top"] = expected["top.moved"] = "<dir>";
          old_at = "top.moved/Dornix";
          break;
        case Moved::Install:
          fs::rename(install, top / "Dornix.moved");
          look_alike(install);
          expected["top"] = "<dir>";
          old_at = "top/Dornix.moved";
          break;
        case Moved::Tree: {
          const auto trees = trees_in(top);
          ASSERT_EQ(trees.size(), 1u);
          // The real tree is expected to end as an empty "elsewhere": the installer must clear the
          // contents of its own tree even after the move, and write nothing into the empty folder
          // that took its name.
          fs::rename(top / trees[0], root / "elsewhere");
          fs::create_directory(top / trees[0]);
          expected["top"] = expected["top/" + trees[0]] = expected["elsewhere"] = "<dir>";
          old_at = "top/Dornix";
          break;
        }
      }
    };
    auto done = install_package_with(package, install, "dornix", kMaxUnpackedBytes, {}, hooks);
    ASSERT_TRUE(raced);
    if (done) {
      ADD_FAILURE() << "reported installed";
    } else {
      EXPECT_EQ(done.error(),
                "the install folder " + install.string() + " or the new one beside it was moved during the update");
    }
    // merge() keeps keys that are already there; the look-alikes sit under other names than the
    // checked folder, so neither hides the other.
    expected.merge(under(old_at, c.replaced ? after_good : before));
    EXPECT_EQ(snapshot(root), expected);
  }
}

// The install killed at each of its steps in turn, with the file system's exchange and
// without it: the install's name always leads to a folder with the shell, and the next start
// leaves either the old install or the new one, whole, with nothing beside it.
TEST_F(InstallFixture, KilledAtAnyStepTheNextStartFinishesOrClears) {
  const auto after_good = installed_good();
  const auto package = make_package(good());
  for (const bool exchange : {true, false}) {
    bool finished_one = false;
    // No end condition: the loop ends when `kill_at` passes the number of steps and the child
    // finishes by itself. The bound of 50 at its end stops a run in which that never happens.
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE((exchange ? "exchange, step " : "no exchange, step ") + std::to_string(kill_at));
      fs::remove_all(install_);
      write_file(install_ / "dornix", "old shell");
      fs::permissions(install_ / "dornix", fs::perms::owner_all);
      write_file(install_ / "dornix-backend", "old backend");
      write_file(install_ / "resources" / "dist" / "index.html", "old page");
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        InstallHooks hooks;
        hooks.exchange = exchange;
        int seen = 0;
        hooks.at_step = [&](const std::string&) {
          // SIGKILL cannot be caught, so no destructor or handler gets to clean up, and the
          // folders stay just as that step left them.
          if (++seen == kill_at) ::raise(SIGKILL);
        };
        auto done = install_package_with(package, install_, "dornix", kMaxUnpackedBytes, {}, hooks);
        _exit(done ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(snapshot(install_), after_good);
        EXPECT_EQ(beside(), std::set<std::string>{"Dornix"});
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      struct stat exe {};
      ASSERT_EQ(::stat((install_ / "dornix").c_str(), &exe), 0) << "no shell under the install's name";
      EXPECT_TRUE(S_ISREG(exe.st_mode));

      auto tidied = tidy_interrupted_updates(install_);
      ASSERT_TRUE(tidied) << tidied.error();
      const auto now = snapshot(install_);
      // True means that the start completed a swap, so the install must be the new one. False
      // allows both: a kill before the swap leaves the old one, a kill after it the new one.
      if (*tidied) {
        finished_one = true;
        EXPECT_EQ(now, after_good);
      } else {
        EXPECT_TRUE(now == before_ || now == after_good) << "a mixed install";
      }
      EXPECT_EQ(beside(), std::set<std::string>{"Dornix"});
      ASSERT_LT(kill_at, 50);
    }
    // The exchange replaces the install in a single step, so no start finds one half done; without
    // it at least one kill has to fall in between and be finished by the next start.
    EXPECT_EQ(finished_one, !exchange);
  }
}

// The tree is on disk before the swap and the swap after it: seen in the system calls of an
// install run under strace.
TEST(InstallSync, FilesThenFoldersBeforeTheSwapAndTheParentAfter) {
  // The test runs itself again under strace, and this branch is that second run: it does the one
  // install in the given folder and exits before the rest, with the outcome as its exit code.
  if (const char* traced = std::getenv("DORNIX_TRACED_INSTALL")) {
    const fs::path dir = traced;
    const std::string bytes = test::read_file(dir / "package.tar.gz");
    auto done = install_package(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                dir / "Dornix", "dornix");
    if (!done) std::ofstream(dir / "install-error") << done.error();
    std::exit(done ? 0 : 1);
  }
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  // Containers often forbid ptrace; strace then cannot follow even a trivial program.
  if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace processes here";
  test::TempDir dir;
  write_file(dir.path() / "Dornix" / "dornix", "old shell");
  const auto package = make_package({file("dornix", "new shell", 0755), file("dornix-backend", "new backend", 0755),
                                     file("resources/dist/index.html", "new page"),
                                     symlink("resources/dist/latest", "index.html"), folder("resources/empty/")});
  std::ofstream(dir.path() / "package.tar.gz", std::ios::binary)
      .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
  const fs::path log = dir.path() / "trace";
  // The leak checker cannot run under ptrace; the traced run is about its system calls.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 DORNIX_TRACED_INSTALL='" + dir.path().string() +
                              "' strace -f -qq -y -e trace=fsync,fdatasync,rename,renameat,renameat2 -o '" +
                              log.string() + "' /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=InstallSync.FilesThenFoldersBeforeTheSwapAndTheParentAfter "
                              ">/dev/null 2>'" +
                              (dir.path() / "strace-stderr").string() + "'";
  // system() waits, so this process is still alive and the /proc entry under its number names this
  // very test program; /proc/self would mean the process that opens it. The -y option prints the
  // path behind each descriptor, on which the patterns below depend.
  ASSERT_EQ(std::system(command.c_str()), 0)
      << test::read_file(dir.path() / "strace-stderr") << test::read_file(dir.path() / "install-error");

  std::vector<std::string> synced_before, synced_after;
  std::string staging;
  std::ifstream in(log);
  // Captures the path that strace prints in angle brackets after the descriptor; the closing = 0
  // leaves out syncs that failed.
  const std::regex fsync_line(R"re(f(?:data)?sync\(\d+<([^>]*)>\) = 0)re");
  // Captures the name of the new tree from its exchange with "Dornix". While that name is empty
  // the swap has not been seen yet, which decides whether a sync goes into the list before or
  // after it.
  const std::regex swap_line(R"re(renameat2\(\d+<[^>]*>, "([^"]+)", \d+<[^>]*>, "Dornix", RENAME_EXCHANGE\) = 0)re");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, swap_line)) {
      staging = m[1];
    } else if (std::regex_search(line, m, fsync_line)) {
      (staging.empty() ? synced_before : synced_after).push_back(m[1]);
    }
  }
  ASSERT_FALSE(staging.empty()) << test::read_file(log);
  // Each file of the new tree, then each folder, the deepest first.
  const fs::path tree = dir.path() / staging;
  const std::vector<std::string> files = {(tree / "dornix").string(), (tree / "dornix-backend").string(),
                                          (tree / "resources/dist/index.html").string()};
  const std::vector<std::string> folders = {(tree / "resources/dist").string(), (tree / "resources/empty").string(),
                                            (tree / "resources").string(), tree.string()};
  // The position of the first sync of a path, or the list's size if there is none; hence a result
  // below size() proves that the path was synced.
  const auto at = [&](const std::string& path) {
    return std::find(synced_before.begin(), synced_before.end(), path) - synced_before.begin();
  };
  for (const auto& path : files) {
    EXPECT_LT(at(path), static_cast<long>(synced_before.size())) << path << " is not synced before the swap";
    // A file must come before each folder above it: index.html before resources/dist, resources
    // and the tree itself. The added slash keeps a name that is just a common beginning from
    // counting as a parent.
    for (const auto& folder : folders)
      if (path.rfind(folder + "/", 0) == 0) EXPECT_LT(at(path), at(folder)) << path << " after " << folder;
  }
  EXPECT_LT(at((tree / "resources/dist").string()), at((tree / "resources").string()));
  EXPECT_LT(at((tree / "resources").string()), at(tree.string()));
  EXPECT_LT(at(tree.string()), static_cast<long>(synced_before.size()));
  // Renaming changes entries of the parent folder, so that folder has to be synced after the swap
  // for the swap to outlast a power cut.
  EXPECT_NE(std::find(synced_after.begin(), synced_after.end(), dir.path().string()), synced_after.end())
      << "the folder holding the install is not synced after the swap";
}

}  // namespace
}  // namespace dornix::update
