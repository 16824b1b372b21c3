// The Windows half of the update flow on real system calls: the installer taken out of the
// package, its launch after the clean-up with the process ending 0, and the HTTPS client's
// refusals.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "update/http.hpp"
#include "update/install.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace platform = dornix::platform;
namespace update = dornix::update;
using Bytes = std::vector<std::uint8_t>;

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

class TempFolder {
 public:
  TempFolder() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("dornix-update-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
    TempFolder folder;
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
  TempFolder folder;
  const Bytes big(4096, 'x');
  auto prepared = update::prepare_installer(make_zip({{"setup.exe", big, true}}), folder.path(), 1024);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find("more than 1024 bytes"), std::string::npos) << prepared.error();
}

// The probe installs a package holding a copy of itself: the clean-up runs, the process ends
// with 0, and the launched copy runs as the installer.
TEST(Installer, LaunchedAfterTheCleanUpAndTheShellEnds) {
  const fs::path probe = platform::current_exe_path()->parent_path() / L"dornix-update-probe.exe";
  const Bytes probe_bytes = read_file(probe);
  ASSERT_FALSE(probe_bytes.empty());
  for (bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "zipped" : "plain");
    TempFolder folder;
    const fs::path package = folder.path() / L"package.bin";
    const Bytes content = zipped ? make_zip({{"Dornix Setup.exe", probe_bytes, true}}) : probe_bytes;
    {
      std::ofstream out(package, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    const fs::path cleanup = folder.path() / L"cleanup.txt", installed = folder.path() / L"installed.txt";
    platform::Command cmd;
    cmd.program = probe;
    cmd.args = {dornix::base::narrow(package.native()), dornix::base::narrow(cleanup.native())};
    cmd.set_env("DORNIX_TEST_INSTALLED", dornix::base::narrow(installed.native()));
    auto child = platform::spawn_command(std::move(cmd));
    std::optional<int> code;
    std::string diagnostics;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = child.events.recv_for(1s);
      if (!e) {
        if (child.events.closed()) break;
        continue;
      }
      if (e->kind == platform::ChildEvent::Kind::Stderr) diagnostics += std::string(e->text()) + "\n";
      if (e->kind == platform::ChildEvent::Kind::Terminated) code = e->code;
    }
    ASSERT_EQ(code, 0) << diagnostics;
    EXPECT_TRUE(fs::exists(cleanup));
    bool ran = false;
    for (int i = 0; i < 600 && !ran; ++i) {
      ran = fs::exists(installed) && fs::file_size(installed) > 0;
      if (!ran) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ran) << "the installer never ran";
  }
}

TEST(Installer, NoInstallerNoLaunchAndTheShellGoesOn) {
  TempFolder folder;
  const fs::path package = folder.path() / L"package.bin", cleanup = folder.path() / L"cleanup.txt";
  std::ofstream(package, std::ios::binary) << "not an installer";
  platform::Command cmd;
  cmd.program = platform::current_exe_path()->parent_path() / L"dornix-update-probe.exe";
  cmd.args = {dornix::base::narrow(package.native()), dornix::base::narrow(cleanup.native())};
  auto child = platform::spawn_command(std::move(cmd));
  std::optional<int> code;
  for (auto e = child.events.recv_for(60s); e; e = child.events.recv_for(60s))
    if (e->kind == platform::ChildEvent::Kind::Terminated) code = e->code;
  EXPECT_EQ(code, 5);  // install_verified_package returned its error
  EXPECT_FALSE(fs::exists(cleanup));
}

namespace {

// A peer on 127.0.0.1 that answers in plain text whatever it is sent, once.
class PlainPeer {
 public:
  PlainPeer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 4);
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
