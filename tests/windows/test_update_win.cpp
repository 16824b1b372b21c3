// The Windows half of the update flow on real system calls: the installer taken out of the
// package, its launch after the clean-up with the process ending 0, and the HTTPS client's
// refusals.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <winhttp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "import_patch.hpp"
#include "platform/process.hpp"
#include "platform/win_error.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "update/http.hpp"
#include "update/install.hpp"
#include "update/package_bytes.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace platform = dornix::platform;
namespace update = dornix::update;
using Bytes = std::vector<std::uint8_t>;
using dornix::test::TempDir;
using dornix::test::wait_until;

namespace {

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

struct ZipFile {
  std::string name;
  Bytes data;
  bool deflate = false;
  bool break_crc = false;
};

// A zip archive as common tools write it: local headers, then the central directory.
Bytes make_zip(const std::vector<ZipFile>& files) {
  Bytes out, central;
  for (const auto& f : files) {
    Bytes stored = f.data;
    if (f.deflate) {
      z_stream z{};
      deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      stored.resize(deflateBound(&z, f.data.size()));
      z.next_in = const_cast<Bytef*>(f.data.data());
      z.avail_in = static_cast<uInt>(f.data.size());
      z.next_out = stored.data();
      z.avail_out = static_cast<uInt>(stored.size());
      deflate(&z, Z_FINISH);
      stored.resize(z.total_out);
      deflateEnd(&z);
    }
    std::uint32_t crc = crc32(0L, f.data.data(), static_cast<uInt>(f.data.size()));
    if (f.break_crc) crc ^= 1;
    const std::uint32_t method = f.deflate ? 8 : 0, offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    for (std::uint32_t v : {20u, 0u, method, 0u, 0u}) put16(out, v);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(f.data.size()));
    put16(out, static_cast<std::uint32_t>(f.name.size()));
    put16(out, 0);
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.insert(out.end(), stored.begin(), stored.end());

    put32(central, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0u, method, 0u, 0u}) put16(central, v);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(stored.size()));
    put32(central, static_cast<std::uint32_t>(f.data.size()));
    put16(central, static_cast<std::uint32_t>(f.name.size()));
    for (int i = 0; i < 4; ++i) put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central.insert(central.end(), f.name.begin(), f.name.end());
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(files.size()));
  put16(out, static_cast<std::uint32_t>(files.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Installer, TakenFromThePackage) {
  const Bytes exe = text_bytes("MZ\x90 an installer");
  const Bytes msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 'm', 's', 'i'};
  struct Case {
    const char* what;
    Bytes package;
    const wchar_t* file;  // nullptr: refused
    update::InstallerKind kind;
    Bytes written;
  };
  const std::vector<Case> cases = {
      {"an executable", exe, L"dornix-setup.exe", update::InstallerKind::Executable, exe},
      {"an MSI package", msi, L"dornix-setup.msi", update::InstallerKind::Msi, msi},
      {"a zip holding an executable in a folder", make_zip({{"readme.txt", text_bytes("hi")}, {"bin/Setup.EXE", exe}}),
       L"Setup.EXE", update::InstallerKind::Executable, exe},
      {"a deflated MSI", make_zip({{"Dornix.msi", msi, true}}), L"Dornix.msi", update::InstallerKind::Msi, msi},
      {"a name that climbs keeps only its file name", make_zip({{"../../evil.exe", exe, true}}), L"evil.exe",
       update::InstallerKind::Executable, exe},
      {"a zip without an installer", make_zip({{"readme.txt", text_bytes("hi")}}), nullptr, {}, {}},
      {"a name the system cannot hold is no installer", make_zip({{"a:b.exe", exe}}), nullptr, {}, {}},
      {"a damaged entry", make_zip({{"setup.exe", exe, true, true}}), nullptr, {}, {}},
      {"a tar archive", text_bytes("\x1f\x8b\x08 gzip"), nullptr, {}, {}},
      {"an empty package", {}, nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    auto prepared = update::prepare_installer(c.package, folder.path());
    if (c.file == nullptr) {
      EXPECT_FALSE(prepared);
      EXPECT_TRUE(fs::is_empty(folder.path()));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->path, folder.path() / c.file);
    EXPECT_EQ(prepared->kind, c.kind);
    EXPECT_EQ(read_file(prepared->path), c.written);
  }
}

TEST(Installer, LargerThanAllowedIsRefused) {
  TempDir folder;
  const Bytes big(4096, 'x');
  auto prepared = update::prepare_installer(make_zip({{"setup.exe", big, true}}), folder.path(), 1024);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find("more than 1024 bytes"), std::string::npos) << prepared.error();
}

namespace {

struct ProbeRun {
  std::optional<int> code;
  std::string diagnostics;  // its standard error
};

// The probe installing `package`, its clean-up writing `cleanup`.
ProbeRun run_probe(const fs::path& package, const fs::path& cleanup,
                   const std::vector<std::pair<std::string, std::string>>& env) {
  platform::Command cmd;
  cmd.program = platform::current_exe_path()->parent_path() / L"dornix-update-probe.exe";
  cmd.args = {dornix::base::narrow(package.native()), dornix::base::narrow(cleanup.native())};
  for (const auto& [name, value] : env) cmd.set_env(name, value);
  auto child = platform::spawn_command(std::move(cmd)).value();
  ProbeRun run;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = child.events.recv_for(1s);
    if (!e) {
      if (child.events.closed()) break;
      continue;
    }
    if (e->kind == platform::ChildEvent::Kind::Stderr) run.diagnostics += std::string(e->text()) + "\n";
    if (e->kind == platform::ChildEvent::Kind::Terminated) run.code = e->code;
  }
  return run;
}

std::vector<nlohmann::json> read_lines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string system_folder() {
  wchar_t folder[MAX_PATH + 1] = {0};
  GetSystemDirectoryW(folder, MAX_PATH + 1);
  return dornix::base::narrow(folder);
}

}  // namespace

// How the installer is opened: through the Ex call that waits for its work to be done (the
// process ends right after it), with COM up on the calling thread, an MSI package through the
// system folder's msiexec and never one found by a search.
TEST(Installer, OpenedWithCOMUpWaitingForTheLaunchAndMsiexecFromTheSystemFolder) {
  const Bytes msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 'm', 's', 'i'};
  const Bytes exe = text_bytes("MZ\x90 not really an installer");
  for (bool is_msi : {true, false}) {
    SCOPED_TRACE(is_msi ? "msi" : "exe");
    TempDir folder;
    const fs::path package = folder.path() / L"package.bin", cleanup = folder.path() / L"cleanup.txt",
                   calls = folder.path() / L"calls.jsonl";
    {
      const Bytes& content = is_msi ? msi : exe;
      std::ofstream out(package, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // The executable's launch fails on purpose: it is no program.
    std::vector<std::pair<std::string, std::string>> env = {
        {"DORNIX_TEST_SHELL_EXECUTE", dornix::base::narrow(calls.native())}};
    if (!is_msi) env.emplace_back("DORNIX_TEST_SHELL_EXECUTE_FAIL", "1155");
    const ProbeRun run = run_probe(package, cleanup, env);
    ASSERT_EQ(run.code, 0) << run.diagnostics;
    EXPECT_TRUE(fs::exists(cleanup));
    const auto lines = read_lines(calls);
    ASSERT_EQ(lines.size(), 1u);
    const auto& call = lines[0];
    EXPECT_EQ(call["function"], "ShellExecuteExW") << call.dump();
    EXPECT_TRUE(call.value("mask", 0u) & SEE_MASK_NOASYNC) << call.dump();
    EXPECT_TRUE(call["com"].get<bool>()) << call.dump();
    EXPECT_EQ(call["verb"], "open");
    // The installer was written beside the package's folder, in a folder of its own.
    const std::string installer = is_msi ? "dornix-setup.msi" : "dornix-setup.exe";
    if (is_msi) {
      EXPECT_EQ(call["file"], system_folder() + "\\msiexec.exe") << call.dump();
      const std::string params = call["parameters"];
      EXPECT_EQ(params.rfind("/i \"", 0), 0u) << params;
      EXPECT_EQ(params.substr(params.size() - installer.size() - 1), installer + "\"") << params;
    } else {
      const std::string file = call["file"];
      EXPECT_EQ(file.substr(file.size() - installer.size()), installer) << file;
      EXPECT_EQ(call["parameters"], "");
      // A launch that fails is told with the call's own error, and the shell still ends with 0.
      EXPECT_NE(run.diagnostics.find("cannot start the installer: " + platform::system_message(1155)),
                std::string::npos)
          << run.diagnostics;
    }
  }
}

// The probe installs a package holding a copy of itself: the clean-up runs, the process ends
// with 0, and the launched copy runs as the installer.
TEST(Installer, LaunchedAfterTheCleanUpAndTheShellEnds) {
  const fs::path probe = platform::current_exe_path()->parent_path() / L"dornix-update-probe.exe";
  const Bytes probe_bytes = read_file(probe);
  ASSERT_FALSE(probe_bytes.empty());
  for (bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "zipped" : "plain");
    TempDir folder;
    const fs::path package = folder.path() / L"package.bin";
    const Bytes content = zipped ? make_zip({{"Dornix Setup.exe", probe_bytes, true}}) : probe_bytes;
    {
      std::ofstream out(package, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    const fs::path cleanup = folder.path() / L"cleanup.txt", installed = folder.path() / L"installed.txt";
    const ProbeRun run =
        run_probe(package, cleanup, {{"DORNIX_TEST_INSTALLED", dornix::base::narrow(installed.native())}});
    ASSERT_EQ(run.code, 0) << run.diagnostics;
    EXPECT_TRUE(fs::exists(cleanup));
    const bool ran = wait_until([&] { return fs::exists(installed) && fs::file_size(installed) > 0; }, 60s);
    EXPECT_TRUE(ran) << "the installer never ran";
  }
}

// A temporary folder past MAX_PATH (a deep profile, a TEMP set so) holds the installer, which
// is started from there. Wine holds the folder's path to MAX_PATH itself, so the probe reads
// it as a system that allows long paths gives it.
TEST(Installer, WrittenAndStartedInATemporaryFolderPastMaxPath) {
  TempDir folder;
  fs::path temp = folder.path();
  while (temp.native().size() <= MAX_PATH + 40) temp /= L"a-folder-of-the-users-own-temporary-files";
  // Wine lists and removes a folder past MAX_PATH only by its long form.
  struct LongTreeRemover {
    fs::path top;
    static void remove(const std::wstring& path) {
      WIN32_FIND_DATAW entry{};
      HANDLE found = FindFirstFileW((path + L"\\*").c_str(), &entry);
      for (BOOL more = found != INVALID_HANDLE_VALUE; more; more = FindNextFileW(found, &entry)) {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove(path + L"\\" + name);
        } else {
          DeleteFileW((path + L"\\" + name).c_str());
        }
      }
      if (found != INVALID_HANDLE_VALUE) FindClose(found);
      RemoveDirectoryW(path.c_str());
    }
    ~LongTreeRemover() { remove(L"\\\\?\\" + top.native()); }
  } remover{folder.path() / L"a-folder-of-the-users-own-temporary-files"};
  std::error_code ec;
  fs::create_directories(temp, ec);
  ASSERT_FALSE(ec) << ec.message();
  const fs::path package = folder.path() / L"package.bin", cleanup = folder.path() / L"cleanup.txt",
                 calls = folder.path() / L"calls.jsonl";
  const Bytes installer = text_bytes("MZ\x90 an installer");
  {
    std::ofstream out(package, std::ios::binary);
    out.write(reinterpret_cast<const char*>(installer.data()), static_cast<std::streamsize>(installer.size()));
  }
  const std::string temp_text = dornix::base::narrow(temp.native());
  const ProbeRun run = run_probe(package, cleanup,
                                 {{"TMP", temp_text},
                                  {"TEMP", temp_text},
                                  {"DORNIX_TEST_LONG_TEMP", "1"},
                                  {"DORNIX_TEST_SHELL_EXECUTE", dornix::base::narrow(calls.native())},
                                  {"DORNIX_TEST_SHELL_EXECUTE_FAIL", "1155"}});
  ASSERT_EQ(run.code, 0) << run.diagnostics;
  EXPECT_TRUE(fs::exists(cleanup));
  const auto lines = read_lines(calls);
  ASSERT_EQ(lines.size(), 1u) << run.diagnostics;
  const fs::path started(dornix::base::widen(lines[0]["file"].get<std::string>()));
  EXPECT_EQ(started.parent_path().parent_path(), temp) << started.string();
  EXPECT_EQ(started.filename(), L"dornix-setup.exe");
  EXPECT_EQ(read_file(started), installer);
}

TEST(Installer, NoInstallerNoLaunchAndTheShellGoesOn) {
  TempDir folder;
  const fs::path package = folder.path() / L"package.bin", cleanup = folder.path() / L"cleanup.txt";
  std::ofstream(package, std::ios::binary) << "not an installer";
  const ProbeRun run = run_probe(package, cleanup, {});
  EXPECT_EQ(run.code, 5) << run.diagnostics;  // install_verified_package returned its error
  EXPECT_FALSE(fs::exists(cleanup));
}

namespace {

// A listening socket on a free port of 127.0.0.1, and that port.
SOCKET listen_on_loopback(int backlog, int& port) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  listen(listener, backlog);
  return listener;
}

// A peer on 127.0.0.1 that answers in plain text whatever it is sent, once.
class PlainPeer {
 public:
  PlainPeer() {
    listener_ = listen_on_loopback(4, port_);
    thread_ = std::thread([this] {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      char buf[1024];
      recv(s, buf, sizeof(buf), 0);
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      send(s, reply, sizeof(reply) - 1, 0);
      closesocket(s);
    });
  }
  ~PlainPeer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  int port() const { return port_; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// The package's bytes committed as they arrive in the room reserved for them, and moved once
// to a larger room where none was reserved or it was outgrown: the same bytes either way.
TEST(PackageBytes, GrowsWithinItsRoomAndBeyondIt) {
  struct Case {
    const char* name;
    std::uint64_t reserved;
  } cases[] = {{"room for all", 3u << 20}, {"no room", 0}, {"too little room", 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::PackageBytes bytes;
    bytes.reserve(c.reserved);
    Bytes chunk(40000);
    std::uint8_t next = 0;
    for (int i = 0; i < 75; ++i) {
      for (auto& b : chunk) b = next++;
      ASSERT_TRUE(bytes.append(chunk));
    }
    ASSERT_EQ(bytes.size(), 75u * 40000u);
    EXPECT_GE(bytes.capacity(), bytes.size());
    std::uint8_t expected = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i, ++expected)
      if (bytes.data()[i] != expected) FAIL() << "byte " << i << " is " << int(bytes.data()[i]);
    update::PackageBytes moved = std::move(bytes);
    EXPECT_EQ(moved.size(), 75u * 40000u);
    EXPECT_EQ(bytes.size(), 0u);
  }
}

TEST(Https, RefusesWhatIsNotHttpsAndPeersWithoutTls) {
  update::HttpRequest plain;
  plain.url = "http://127.0.0.1:9/latest.json";
  auto refused = update::http_get_text(plain);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("only https"), std::string::npos) << refused.error();

  update::HttpRequest bad;
  bad.url = "not an address";
  EXPECT_FALSE(update::http_get_text(bad));

  PlainPeer peer;
  update::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/latest.json";
  request.limits.connect_timeout = 20s;
  request.limits.total_timeout = 60s;
  auto answer = update::http_get_text(request);
  ASSERT_FALSE(answer) << *answer;
  EXPECT_EQ(answer.error().rfind("the request to " + request.url + " failed: ", 0), 0u) << answer.error();
}

namespace {

// A plain-text peer on 127.0.0.1 for as many connections as come: it keeps the first line of
// each request, answers a CONNECT with 502 and a GET with `body`.
class RecordingPeer {
 public:
  explicit RecordingPeer(std::string body = {}) : body_(std::move(body)) {
    listener_ = listen_on_loopback(8, port_);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        serve(s);
        closesocket(s);
      }
    });
  }
  ~RecordingPeer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve(SOCKET s) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = recv(s, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string first = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(first);
    }
    const std::string reply =
        first.rfind("GET ", 0) == 0
            ? "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                  std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_
            : std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    send(s, reply.data(), static_cast<int>(reply.size()), 0);
  }

  std::string body_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The user's own proxy settings, as the system's settings page writes them, for as long as the
// object lives; the earlier ones come back after.
class UserProxySettings {
 public:
  static constexpr DWORD kDirect = 1, kNamed = 2, kScript = 4, kDetect = 8;

  UserProxySettings(DWORD flags, const std::string& proxy, const std::string& script) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      RegQueryValueExW(key_, kValue, nullptr, nullptr, saved_->data(), &size);
    }
    Bytes blob;
    put32(blob, 0x46);
    put32(blob, 1);
    put32(blob, flags);
    for (const std::string& text : {proxy, std::string("<local>"), script}) {
      put32(blob, static_cast<std::uint32_t>(text.size()));
      blob.insert(blob.end(), text.begin(), text.end());
    }
    blob.resize(blob.size() + 32, 0);
    RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
  }
  ~UserProxySettings() {
    if (saved_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_->data(), static_cast<DWORD>(saved_->size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  UserProxySettings(const UserProxySettings&) = delete;
  UserProxySettings& operator=(const UserProxySettings&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  std::optional<Bytes> saved_;
};

}  // namespace

// The user's proxy, named or found by a PAC script, carries the request: it is asked to
// connect to the update host.
TEST(Https, GoesThroughTheProxyOfTheUsersSettings) {
  RecordingPeer proxy;
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  RecordingPeer script("function FindProxyForURL(url, host) { return \"PROXY " + address + "\"; }");
  struct Case {
    const char* what;
    DWORD flags;
    std::string proxy, script;
  };
  const Case cases[] = {
      {"a named proxy", UserProxySettings::kDirect | UserProxySettings::kNamed, address, ""},
      {"a PAC script", UserProxySettings::kDirect | UserProxySettings::kScript, "",
       "http://127.0.0.1:" + std::to_string(script.port()) + "/proxy.pac"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserProxySettings settings(c.flags, c.proxy, c.script);
    update::HttpRequest request;
    request.url = "https://updates.dornix.invalid/latest.json";
    request.limits.connect_timeout = 20s;
    request.limits.total_timeout = 60s;
    auto answer = update::http_get_text(request);
    EXPECT_FALSE(answer);
    const auto lines = proxy.lines();
    ASSERT_EQ(lines.size(), seen + 1) << (answer ? *answer : answer.error());
    EXPECT_EQ(lines.back(), "CONNECT updates.dornix.invalid:443 HTTP/1.1");
    seen = lines.size();
  }
  EXPECT_EQ(script.lines(), std::vector<std::string>{"GET /proxy.pac HTTP/1.1"});
}

namespace {

struct WinHttpCalls {
  dornix::test::ImportPatch* open_request = nullptr;
  dornix::test::ImportPatch* set_option = nullptr;
  std::vector<std::string> objects;
  std::vector<DWORD> protocols;
} g_winhttp;

HINTERNET WINAPI record_open_request(HINTERNET connection, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                                     LPCWSTR referrer, LPCWSTR* types, DWORD flags) {
  g_winhttp.objects.push_back(dornix::base::narrow(object ? object : L""));
  using Open = HINTERNET(WINAPI*)(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD);
  return g_winhttp.open_request->original<Open>()(connection, verb, object, version, referrer, types, flags);
}

BOOL WINAPI record_set_option(HINTERNET handle, DWORD option, LPVOID buffer, DWORD size) {
  if (option == WINHTTP_OPTION_SECURE_PROTOCOLS && size == sizeof(DWORD))
    g_winhttp.protocols.push_back(*static_cast<DWORD*>(buffer));
  using Set = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
  return g_winhttp.set_option->original<Set>()(handle, option, buffer, size);
}

}  // namespace

// What reaches WinHTTP: the request line's path without the address's fragment, and TLS 1.2
// and 1.3 asked for (wine takes any of them, so the request is looked at, not a server).
TEST(Https, AsksForTls12And13AndLeavesTheFragmentOut) {
  dornix::test::ImportPatch open_request("winhttp.dll", "WinHttpOpenRequest",
                                         reinterpret_cast<const void*>(&record_open_request));
  dornix::test::ImportPatch set_option("winhttp.dll", "WinHttpSetOption",
                                       reinterpret_cast<const void*>(&record_set_option));
  ASSERT_TRUE(open_request.active() && set_option.active());
  g_winhttp.open_request = &open_request;
  g_winhttp.set_option = &set_option;
  g_winhttp.objects.clear();
  g_winhttp.protocols.clear();
  PlainPeer peer;
  update::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/latest.json?channel=stable#notes";
  request.limits.connect_timeout = 20s;
  request.limits.total_timeout = 60s;
  EXPECT_FALSE(update::http_get_text(request));
  EXPECT_EQ(g_winhttp.objects, std::vector<std::string>{"/latest.json?channel=stable"});
  ASSERT_FALSE(g_winhttp.protocols.empty());
  EXPECT_EQ(g_winhttp.protocols.front(),
            DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3});
  for (DWORD p : g_winhttp.protocols)
    EXPECT_EQ(p & (WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 |
                   WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1),
              0u);
}

namespace {

// WinHTTP as real Windows answers through a proxy that asks for a sign-in: each send takes the
// next answer of `script` (the last one again once it runs out), a status or an error of the
// send or of the response. Wine's own WinHTTP cannot show it: it starts TLS on a tunnel that
// its proxy refused with 407 (and has no NTLM without the system's ntlm_auth), so the calls our
// code makes are looked at.
struct Answer {
  DWORD status = 0;
  DWORD schemes = 0, target = WINHTTP_AUTH_TARGET_PROXY;  // a 401's or 407's challenge
  DWORD error = 0;  // not 0: the response fails with it, or the send does when `on_send`
  bool on_send = false;
};
constexpr DWORD kNegotiateOrNtlm = WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM;
Answer status(DWORD code) { return {code}; }
Answer proxy_asks(DWORD schemes) { return {407, schemes}; }
Answer server_asks(DWORD schemes) { return {401, schemes, WINHTTP_AUTH_TARGET_SERVER}; }
Answer resend(bool on_send = false) { return {0, 0, 0, ERROR_WINHTTP_RESEND_REQUEST, on_send}; }

struct ProxySignIn {
  std::vector<Answer> script;
  std::size_t sends = 0, next = 0;
  Answer now;
  bool body_read = false;
  std::vector<DWORD> autologon;
  std::size_t server_signed_in = 0;  // times the user's credentials went to a server
  struct Credentials {
    DWORD target, scheme;
    bool no_name, no_password;
    std::size_t before_send;  // the number of the send it came before
  };
  std::vector<Credentials> credentials;

  Answer take() { return script[std::min(next++, script.size() - 1)]; }
  // As WinHTTP does it: below the LOW policy a host of the internet, as the update host is, is
  // never given the user's credentials by automatic logon.
  bool logs_on_by_itself() const {
    return !autologon.empty() && autologon.back() == WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  }
} g_proxy;

BOOL WINAPI fake_send(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) {
  ++g_proxy.sends;
  g_proxy.now = g_proxy.take();
  // A server's Negotiate or NTLM that automatic logon answers never reaches the caller.
  while (g_proxy.now.status == 401 && (g_proxy.now.schemes & kNegotiateOrNtlm) && g_proxy.logs_on_by_itself()) {
    ++g_proxy.server_signed_in;
    g_proxy.now = g_proxy.take();
  }
  if (g_proxy.now.error != 0 && g_proxy.now.on_send) {
    SetLastError(g_proxy.now.error);
    return FALSE;
  }
  return TRUE;
}
BOOL WINAPI fake_receive(HINTERNET, LPVOID) {
  if (g_proxy.sends == 0) return FALSE;
  if (g_proxy.now.error != 0) {
    SetLastError(g_proxy.now.error);
    return FALSE;
  }
  return TRUE;
}
BOOL WINAPI fake_query_headers(HINTERNET, DWORD info, LPCWSTR, LPVOID buffer, LPDWORD size, LPDWORD) {
  if (info == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER) && g_proxy.now.status != 0 &&
      *size >= sizeof(DWORD)) {
    *static_cast<DWORD*>(buffer) = g_proxy.now.status;
    *size = sizeof(DWORD);
    return TRUE;
  }
  SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
  return FALSE;
}
BOOL WINAPI fake_query_auth_schemes(HINTERNET, LPDWORD supported, LPDWORD first, LPDWORD target) {
  *supported = g_proxy.now.schemes;
  *first = g_proxy.now.schemes & (~g_proxy.now.schemes + 1);
  *target = g_proxy.now.target;
  return g_proxy.now.schemes != 0;
}
BOOL WINAPI fake_set_credentials(HINTERNET, DWORD target, DWORD scheme, LPCWSTR name, LPCWSTR password, LPVOID) {
  g_proxy.credentials.push_back({target, scheme, name == nullptr, password == nullptr, g_proxy.sends + 1});
  if (target == WINHTTP_AUTH_TARGET_SERVER) ++g_proxy.server_signed_in;
  return TRUE;
}
BOOL WINAPI fake_read_data(HINTERNET, LPVOID buffer, DWORD size, LPDWORD read) {
  *read = 0;
  if (!g_proxy.body_read && size >= 2) {
    std::memcpy(buffer, "{}", 2);
    *read = 2;
    g_proxy.body_read = true;
  }
  return TRUE;
}
dornix::test::ImportPatch* g_set_option = nullptr;
BOOL WINAPI record_autologon(HINTERNET handle, DWORD option, LPVOID buffer, DWORD size) {
  if (option == WINHTTP_OPTION_AUTOLOGON_POLICY && size == sizeof(DWORD))
    g_proxy.autologon.push_back(*static_cast<DWORD*>(buffer));
  using Set = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
  return g_set_option->original<Set>()(handle, option, buffer, size);
}

}  // namespace

// A proxy that asks for a sign-in is answered once with the signed-in user's own credentials
// (no name, no password, Negotiate before NTLM, for the proxy only), sending again while
// WinHTTP asks for it, a few times at most; one that still refuses, or that takes only a
// password, ends the check with an error that says so. A server that asks for a sign-in gets
// nothing: the check fails.
TEST(Https, AProxysSignInIsAnsweredWithTheUsersOwnCredentialsAndNoServersIs) {
  const std::string url = "https://updates.dornix.invalid/latest.json", failed = "the request to " + url + " failed: ";
  const std::string refused =
      failed + "the proxy refused the signed-in user's credentials (407 Proxy Authentication Required)";
  const std::string password_only = failed +
                                    "the proxy asks for a user name and password, which the update check never "
                                    "gives (407 Proxy Authentication Required)";
  const std::string resent = failed + "WinHTTP asked for it to be sent again more than 3 times";
  const std::string server = "the update endpoint answered with status 401";
  constexpr DWORD kAll = WINHTTP_AUTH_SCHEME_BASIC | kNegotiateOrNtlm;
  struct Case {
    const char* what;
    std::vector<Answer> script;
    std::size_t sends;
    std::optional<DWORD> answered_with;  // the scheme of the proxy's credentials
    const char* error;                   // nullptr: the body comes
  };
  const Case cases[] = {
      {"let through after the sign-in", {proxy_asks(kAll), status(200)}, 2, WINHTTP_AUTH_SCHEME_NEGOTIATE, nullptr},
      {"still refused",
       {proxy_asks(WINHTTP_AUTH_SCHEME_NTLM), proxy_asks(WINHTTP_AUTH_SCHEME_NTLM)},
       2,
       WINHTTP_AUTH_SCHEME_NTLM,
       refused.c_str()},
      {"a password only",
       {proxy_asks(WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST)},
       1,
       std::nullopt,
       password_only.c_str()},
      {"a resend asked for by the sign-in's response",
       {proxy_asks(kAll), resend(), status(200)},
       3,
       WINHTTP_AUTH_SCHEME_NEGOTIATE,
       nullptr},
      {"resends asked for by the sign-in's send and response",
       {proxy_asks(WINHTTP_AUTH_SCHEME_NTLM), resend(true), resend(), status(200)},
       4,
       WINHTTP_AUTH_SCHEME_NTLM,
       nullptr},
      {"resends asked for without end", {proxy_asks(kAll), resend()}, 5, WINHTTP_AUTH_SCHEME_NEGOTIATE, resent.c_str()},
      {"a server's Negotiate", {server_asks(kAll), status(200)}, 1, std::nullopt, server.c_str()},
      {"a server's NTLM behind the proxy's sign-in",
       {proxy_asks(kAll), server_asks(WINHTTP_AUTH_SCHEME_NTLM), status(200)},
       2,
       WINHTTP_AUTH_SCHEME_NEGOTIATE,
       server.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    using dornix::test::ImportPatch;
    ImportPatch send("winhttp.dll", "WinHttpSendRequest", reinterpret_cast<const void*>(&fake_send));
    ImportPatch receive("winhttp.dll", "WinHttpReceiveResponse", reinterpret_cast<const void*>(&fake_receive));
    ImportPatch headers("winhttp.dll", "WinHttpQueryHeaders", reinterpret_cast<const void*>(&fake_query_headers));
    ImportPatch schemes("winhttp.dll", "WinHttpQueryAuthSchemes",
                        reinterpret_cast<const void*>(&fake_query_auth_schemes));
    ImportPatch credentials("winhttp.dll", "WinHttpSetCredentials",
                            reinterpret_cast<const void*>(&fake_set_credentials));
    ImportPatch read("winhttp.dll", "WinHttpReadData", reinterpret_cast<const void*>(&fake_read_data));
    ImportPatch set_option("winhttp.dll", "WinHttpSetOption", reinterpret_cast<const void*>(&record_autologon));
    // The sign-in's own calls are imported only by code that makes them.
    ASSERT_TRUE(send.active() && receive.active() && headers.active() && read.active() && set_option.active());
    g_set_option = &set_option;
    g_proxy = {};
    g_proxy.script = c.script;

    update::HttpRequest request;
    request.url = url;
    auto answer = update::http_get_text(request);
    // Each case is looked at to its end, whatever an earlier one did.
    if (c.error == nullptr) {
      EXPECT_EQ(answer ? *answer : answer.error(), "{}");
    } else {
      EXPECT_EQ(answer ? "the body " + *answer : answer.error(), c.error);
    }
    // The automatic logon policy keeps its default, which gives a server nothing.
    for (DWORD policy : g_proxy.autologon) EXPECT_NE(policy, DWORD{WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW});
    EXPECT_EQ(g_proxy.server_signed_in, 0u);
    EXPECT_EQ(g_proxy.sends, c.sends);
    EXPECT_EQ(g_proxy.credentials.size(), c.answered_with ? 1u : 0u);
    if (c.answered_with && !g_proxy.credentials.empty()) {
      const auto& given = g_proxy.credentials.front();
      EXPECT_EQ(given.target, DWORD{WINHTTP_AUTH_TARGET_PROXY});
      EXPECT_EQ(given.scheme, *c.answered_with);
      EXPECT_TRUE(given.no_name && given.no_password);
      EXPECT_EQ(given.before_send, 2u);
    }
    g_set_option = nullptr;
  }
}
