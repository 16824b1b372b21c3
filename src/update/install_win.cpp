/*
 * Takes the bytes of an update package, turns them into an installer file in a fresh temporary
 * folder and hands over to it, ending this process. The leading bytes choose the route: an
 * executable or MSI package is written out as it is, while a zip archive is searched for its first
 * installer, which is unpacked and checked before it is written. A failure up to that point comes
 * back as an error, and the new folder is removed. Once the launch step is reached nothing
 * returns: a failed launch is only logged and the process still ends.
 */
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "platform/win_error.hpp"
#include "platform/win_handle.hpp"
#include "update/install.hpp"

namespace fs = std::filesystem;

namespace dornix::update {

namespace {

constexpr std::uint8_t kMsiMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}
bool is_executable(std::span<const std::uint8_t> b) { return b.size() >= 2 && b[0] == 'M' && b[1] == 'Z'; }
bool is_msi(std::span<const std::uint8_t> b) { return starts_with(b, kMsiMagic); }
// The archive must open with a local file header, so an empty archive, which opens with its end
// record, is turned away here.
bool is_zip(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4;
}

// Neither reader checks bounds: the caller must know that the 2 or 4 bytes at `at` lie inside the
// span.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int. The bytes 'P', 'K', 3, 4 read as 0x04034b50.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Only `text` is folded to lower case, and only for ASCII letters, so `suffix` must be given in
// lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The entry's file name without its folders, when it names an installer the system can create.
std::optional<std::string> installer_name(std::string_view entry, InstallerKind& kind) {
  // Both separators count, since Windows accepts either: "a/b\setup.exe" gives "setup.exe".
  const auto slash = entry.find_last_of("/\\");
  const std::string_view leaf = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
  if (leaf.empty()) return std::nullopt;
  // The colon matters even without a slash: "C:setup.exe" would otherwise carry a drive into the
  // path built from this name.
  for (unsigned char c : leaf)
    if (c < 0x20 || std::strchr("<>:\"|?*", c) != nullptr) return std::nullopt;
  if (ends_with_ci(leaf, ".exe")) {
    kind = InstallerKind::Executable;
  } else if (ends_with_ci(leaf, ".msi")) {
    kind = InstallerKind::Msi;
  } else {
    return std::nullopt;
  }
  return std::string(leaf);
}

// Values copied from the central directory rather than the local header, where sizes and checksum
// may be zero when the archive was written as a stream. `file_name` holds the bare name without
// folders.
struct ZipEntry {
  std::string file_name;
  InstallerKind kind = InstallerKind::Executable;
  std::uint32_t method = 0, flags = 0, crc = 0, compressed = 0, size = 0, local_offset = 0;
};

// The first installer named in the central directory.
base::Expected<ZipEntry> find_installer_entry(std::span<const std::uint8_t> zip) {
  const base::Error damaged{"the update package is not a valid zip archive"};
  if (zip.size() < 22) return damaged;
  std::size_t end = std::string_view::npos;
  // The end record has 22 fixed bytes and a comment of at most 0xFFFF, so it cannot start earlier
  // than this.
  const std::size_t lowest = zip.size() > 22 + 0xFFFF ? zip.size() - 22 - 0xFFFF : 0;
  // Walks backwards from the last place the record fits. The decrement happens inside the test,
  // hence the + 1: for a 22-byte archive `at` starts at 1, the body sees 0, and the loop stops
  // without wrapping below zero.
  for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (le32(zip, at) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return damaged;
  const std::uint32_t count = le16(zip, end + 10);
  // Held in 64 bits so that the sum of two 32-bit values below cannot wrap and slip under `end`.
  const std::uint64_t cd_size = le32(zip, end + 12), cd_offset = le32(zip, end + 16);
  if (cd_offset + cd_size > end) return damaged;
  std::size_t at = static_cast<std::size_t>(cd_offset);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Checked on each round because the step at the loop's end may carry `at` past the directory;
    // `count` alone is not relied on.
    if (at + 46 > end || le32(zip, at) != 0x02014b50) return damaged;
    const std::size_t name_len = le16(zip, at + 28), extra_len = le16(zip, at + 30), comment_len = le16(zip, at + 32);
    if (at + 46 + name_len > end) return damaged;
    const std::string_view name(reinterpret_cast<const char*>(zip.data() + at + 46), name_len);
    ZipEntry entry;
    if (auto leaf = installer_name(name, entry.kind); leaf && name.back() != '/') {
      entry.file_name = *leaf;
      entry.flags = le16(zip, at + 8);
      entry.method = le16(zip, at + 10);
      entry.crc = le32(zip, at + 16);
      entry.compressed = le32(zip, at + 20);
      entry.size = le32(zip, at + 24);
      entry.local_offset = le32(zip, at + 42);
      return entry;
    }
    at += 46 + name_len + extra_len + comment_len;
  }
  return base::Error{"the update package's zip archive holds no installer (.exe or .msi)"};
}

base::Expected<std::vector<std::uint8_t>> read_entry(std::span<const std::uint8_t> zip, const ZipEntry& entry,
                                                     std::uint64_t max_bytes) {
  const std::string name = entry.file_name;
  if (entry.flags & 1) return base::Error{"the update package's " + name + " is encrypted"};
  if (entry.size == 0xFFFFFFFF || entry.compressed == 0xFFFFFFFF || entry.local_offset == 0xFFFFFFFF)
    return base::Error{"the update package's " + name + " is in a zip64 archive, which is not supported"};
  // Tested before the output buffer is sized from the declared length, so a small archive cannot
  // demand a huge allocation.
  if (entry.size > max_bytes)
    return base::Error{"the update package unpacks to more than " + std::to_string(max_bytes) + " bytes"};
  const std::size_t at = entry.local_offset;
  if (static_cast<std::uint64_t>(at) + 30 > zip.size() || le32(zip, at) != 0x04034b50)
    return base::Error{"the update package is damaged at " + name};
  // The name and extra lengths come from the local header, as its extra field may differ in length
  // from the directory's. With the header at 0, a 9-byte name and no extra field, the data starts
  // at 39.
  const std::uint64_t data = at + 30 + le16(zip, at + 26) + le16(zip, at + 28);
  if (data + entry.compressed > zip.size()) return base::Error{"the update package is damaged at " + name};
  const auto input = zip.subspan(static_cast<std::size_t>(data), entry.compressed);

  std::vector<std::uint8_t> out;
  if (entry.method == 0) {
    if (entry.compressed != entry.size) return base::Error{"the update package is damaged at " + name};
    out.assign(input.begin(), input.end());
  } else if (entry.method == 8) {
    out.resize(entry.size);
    z_stream z{};
    // Negative window bits select raw deflate data, since zip entries carry no zlib header or
    // trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::Error{"cannot unpack " + name};
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Input and output are both complete, so a single call has to reach the end of the stream.
    const int rc = inflate(&z, Z_FINISH);
    const auto produced = z.total_out;
    inflateEnd(&z);
    // More output than the directory declared leaves the stream unfinished with no room left.
    if (rc != Z_STREAM_END || produced != entry.size) return base::Error{"the update package is damaged at " + name};
  } else {
    return base::Error{"the update package's " + name + " uses a compression that is not supported"};
  }
  if (crc32(0L, out.data(), static_cast<uInt>(out.size())) != entry.crc)
    return base::Error{"the update package is damaged at " + name};
  return out;
}

// CREATE_NEW makes the call fail when the name is already taken, so an existing file is never
// overwritten. A write that fails midway leaves the partial file for the caller to remove.
base::Expected<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  platform::Handle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return base::Error{"cannot write the installer: " + platform::system_message(GetLastError())};
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in a DWORD, so large input goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    // A successful call that wrote nothing also counts as a failure, otherwise the loop would
    // never advance.
    if (!WriteFile(file.h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0)
      return base::Error{"cannot write the installer: " + platform::system_message(GetLastError())};
    done += wrote;
  }
  return {};
}

// What a call that fills a buffer with a path gives, the buffer grown for as long as the call
// asks for more (such a call answers the size it needs, its final zero included); empty when
// the call fails. A path may be as long as the system allows, well past MAX_PATH.
template <class Fill>
std::wstring filled_path(Fill fill) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  // The answer may grow between two calls (the variable it comes from changed meanwhile).
  for (int round = 0; round < 8; ++round) {
    const DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // On success the count leaves out the final zero, so it is below the buffer's size. A
    // 300-character path first answers 301 to the 261-character buffer; the second call, given
    // 301, answers 300.
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
  return {};
}

// A folder of our own under the user's temporary folder, made anew so nothing else placed the
// installer there.
base::Expected<fs::path> new_temp_folder() {
  // Cleared so that an old error code is not reported when filled_path gives up after its last
  // round without a failing call.
  SetLastError(0);
  const std::wstring temp = filled_path([](wchar_t* b, DWORD size) { return GetTempPathW(size, b); });
  if (temp.empty()) {
    const DWORD error = GetLastError();
    return base::Error{"cannot find the temporary folder" +
                       (error != 0 ? ": " + platform::system_message(error) : std::string())};
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path folder = fs::path(temp) / base::widen("dornix-update-" + base::random_hex(8));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    // Only a name collision earns another try with a new random name; other errors would just
    // repeat.
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      return base::Error{"cannot create a folder for the installer: " + platform::system_message(GetLastError())};
  }
  return base::Error{"cannot create a folder for the installer"};
}

}  // namespace

// `into` must already exist, and nothing in it is cleaned up on failure. `max_bytes` limits only
// what is unpacked from a zip archive.
base::Expected<PreparedInstaller> prepare_installer(std::span<const std::uint8_t> package, const fs::path& into,
                                                    std::uint64_t max_bytes) {
  PreparedInstaller out;
  // Tested before the zip branch, so a self-extracting executable with an archive appended is run
  // as an executable.
  if (is_executable(package) || is_msi(package)) {
    out.kind = is_msi(package) ? InstallerKind::Msi : InstallerKind::Executable;
    out.path = into / (out.kind == InstallerKind::Msi ? L"dornix-setup.msi" : L"dornix-setup.exe");
    if (auto written = write_new_file(out.path, package); !written) return written.failure();
    return out;
  }
  if (!is_zip(package))
    return base::Error{"the update package is neither an installer, an MSI package nor a zip archive holding one"};
  auto entry = find_installer_entry(package);
  if (!entry) return entry.failure();
  auto bytes = read_entry(package, *entry, max_bytes);
  if (!bytes) return bytes.failure();
  out.kind = entry->kind;
  // The entry's folders were dropped earlier, so "../../setup.exe" in the archive lands directly
  // in `into` as "setup.exe".
  out.path = into / base::widen(entry->file_name);
  if (auto written = write_new_file(out.path, *bytes); !written) return written.failure();
  return out;
}

namespace {

// msiexec from the system folder, never one that a search of the working folder or PATH finds;
// empty when the system folder is unknown.
std::wstring system_msiexec() {
  const std::wstring folder = filled_path([](wchar_t* b, DWORD size) { return GetSystemDirectoryW(b, size); });
  if (folder.empty()) return {};
  return (fs::path(folder) / L"msiexec.exe").native();
}

void log_launch_failure(DWORD error) {
  std::string text = platform::system_message(error);
  if (text.empty()) text = "error " + std::to_string(error);
  base::log("updater", "cannot start the installer: " + text);
}

}  // namespace

// `before_exit` is the caller's last chance to save state or release resources: std::_Exit runs no
// destructors and no atexit handlers. It is called before the launch is tried, so it has run even
// when the launch fails.
void launch_installer_and_exit(const PreparedInstaller& installer, const std::function<void()>& before_exit) {
  if (before_exit) before_exit();
  // The shell's launch may hand the work to COM objects on this thread, and the process ends at
  // once after it: COM must be up, and the call must finish its work before it returns. A thread
  // already in the multi-threaded apartment keeps it.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring folder = installer.path.parent_path().native();
  const bool msi = installer.kind == InstallerKind::Msi;
  const std::wstring program = msi ? system_msiexec() : installer.path.native();
  // The quotes keep a path with spaces together as one argument to msiexec.
  const std::wstring params = msi ? L"/i \"" + installer.path.native() + L"\"" : std::wstring();
  if (program.empty()) {
    log_launch_failure(GetLastError());
    std::_Exit(0);
  }
  // The structure only borrows its strings, so `program`, `params` and `folder` must live until
  // ShellExecuteExW returns.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = msi ? params.c_str() : nullptr;
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) log_launch_failure(GetLastError());
  std::_Exit(0);
}

// The caller must have verified the package beforehand, as no signature is checked here. A return
// means failure, because success ends the process.
base::Expected<void> install_verified_package(std::span<const std::uint8_t> package, const InstallTarget& target) {
  auto folder = new_temp_folder();
  if (!folder) return folder.failure();
  auto installer = prepare_installer(package, *folder, target.max_bytes);
  if (!installer) {
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup cannot hide the error that is
    // returned. After a launch the folder stays, since the installer runs from it.
    fs::remove_all(*folder, ec);
    return installer.failure();
  }
  launch_installer_and_exit(*installer, target.before_exit);
}

base::Expected<void> check_can_install(const fs::path&) {
  return {};  // the installer asks for the rights it needs
}

std::vector<std::string> required_install_files() { return {}; }

}  // namespace dornix::update
