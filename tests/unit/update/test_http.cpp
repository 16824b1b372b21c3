// The updater's HTTPS client against a local HTTPS server with an authority made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "update/http.hpp"

namespace dornix::update {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One server process serves the whole suite: SetUpTestSuite writes its files and routes, starts it
// and learns its port, and the tests share that state through the static members. The trust in its
// authority is set up anew for each test.
class LocalHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    routes_ = dir_->path() / "routes.json";
    // 300000 bytes are enough to arrive in more than one chunk, which a test below counts on. The
    // temporary stream is closed at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(dir_->path() / "package.bin", std::ios::binary) << std::string(300000, 'p');
    // Just above a power of two, where a buffer that doubles holds the most beyond its data.
    const std::string large = (dir_->path() / "large.bin").string();
    std::ofstream(large, std::ios::binary) << std::string(kLarge, 'L');
    json routes = {
        {"/package", {{"file", (dir_->path() / "package.bin").string()}}},
        {"/unsized", {{"file", (dir_->path() / "package.bin").string()}, {"no_length", true}}},
        {"/manifest", {{"body", "{\"version\":\"1.0.0\"}"}}},
        {"/large", {{"file", large}}},
        {"/large_unsized", {{"file", large}, {"no_length", true}}},
        {"/large_announced_a_gibibyte",
         {{"file", large}, {"no_length", true}, {"headers", {{"Content-Length", "1073741824"}}}}},
        {"/teapot", {{"status", 418}, {"body", "short and stout"}}},
        {"/odd", {{"status", 599}, {"body", ""}}},
        // Announces 1 GiB, sends 256 KiB and ends.
        {"/announces_a_gibibyte",
         {{"body", std::string(256 << 10, 'g')}, {"no_length", true}, {"headers", {{"Content-Length", "1073741824"}}}}},
    };
    std::ofstream(routes_) << routes.dump();
    const fs::path port_file = dir_->path() / "port";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string script = std::string(DORNIX_SOURCE_DIR) + "/tests/support/update_server.py";
      execlp("python3", "python3", script.c_str(), "--dir", (dir_->path() / "tls").c_str(), "--routes", routes_.c_str(),
             "--port-file", port_file.c_str(), "--log", (dir_->path() / "log.jsonl").c_str(),
             static_cast<char*>(nullptr));
      // Reached only if the exec fails. _exit() leaves without running the parent's exit handlers
      // or flushing its buffered output a second time.
      _exit(127);
    }
    // The port is not known until the server has written this file. If port_ stays empty, SetUp
    // fails each test with a plain message.
    test::wait_until([&] { return fs::exists(port_file); }, std::chrono::seconds(60));
    port_ = test::read_file(port_file);
  }
  static void TearDownTestSuite() {
    // pid_ is -1 if the fork failed, and kill(-1) would signal every process this user may signal.
    // Waiting for the child also ends its use of the folder before that is deleted.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(port_.empty()) << "the test server did not start";
    // The client finds the test's authority through this variable, the one OpenSSL uses for its
    // default certificate file. It is set before each test because TearDown, and one test in its
    // middle, clear it.
    setenv("SSL_CERT_FILE", (dir_->path() / "tls" / "ca.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.url = "https://127.0.0.1:" + port_ + path;
    r.user_agent = "Dornix-Updater/0.1.23";
    r.limits.max_body_bytes = 1 << 20;
    return r;
  }

  // 33 MiB + 12345 is 34,615,353 bytes, just past 32 MiB: a doubling buffer would grow to 64 MiB
  // and hold some 31 MiB unused, more than the 16 MiB the peak test tolerates.
  static constexpr std::size_t kLarge = (std::size_t{33} << 20) + 12345;
  static inline test::TempDir* dir_ = nullptr;
  static inline fs::path routes_;
  static inline pid_t pid_ = -1;
  static inline std::string port_;
};

TEST_F(LocalHttps, PackageArrivesInChunksWithItsAnnouncedSize) {
  std::uint64_t received = 0;
  std::size_t calls = 0;
  std::optional<std::uint64_t> announced;
  auto body =
      http_download(request("/package"), [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> a) {
        received += chunk.size();
        ++calls;
        announced = a;
      });
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 300000u);
  EXPECT_EQ(received, 300000u);
  EXPECT_GT(calls, 1u);
  EXPECT_EQ(announced, 300000u);
  const auto log = test::read_file(dir_->path() / "log.jsonl");
  // The last line of the log is the latest request. Searching back from size - 2 skips the closing
  // newline: in "a\nb\n" it finds index 1 and leaves "b\n". With a single line rfind() gives npos,
  // and npos + 1 is 0, the whole text.
  auto last = json::parse(log.substr(log.rfind('\n', log.size() - 2) + 1));
  EXPECT_EQ(last["accept"], "application/octet-stream");
  EXPECT_EQ(last["user_agent"], "Dornix-Updater/0.1.23");
}

TEST_F(LocalHttps, BodyWithoutLengthHasNoAnnouncedSize) {
  // Starts with a value, so that the empty result below must have come from the callback.
  std::optional<std::uint64_t> announced = 1;
  auto body = http_download(request("/unsized"), [&](auto, std::optional<std::uint64_t> a) { announced = a; });
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 300000u);
  EXPECT_EQ(announced, std::nullopt);
}

// Resident memory of this process.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(LocalHttps, MemoryFollowsWhatArrivedNotWhatWasAnnounced) {
  auto r = request("/announces_a_gibibyte");
  r.limits.max_body_bytes = std::uint64_t{1} << 30;
  const std::uint64_t before = resident_bytes();
  std::uint64_t received = 0, most_above = 0;
  auto body = http_download(r, [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> announced) {
    EXPECT_EQ(announced, std::uint64_t{1} << 30);
    received += chunk.size();
    const std::uint64_t now = resident_bytes();
    // Compared before subtracting, as the unsigned difference would wrap to a huge value whenever
    // the process has grown by less than the data it received.
    if (now > before + received) most_above = std::max(most_above, now - before - received);
  });
  ASSERT_FALSE(body);  // the body ended before the size it announced
  EXPECT_EQ(received, 256u << 10);
  EXPECT_LT(most_above, std::uint64_t{16} << 20) << "resident memory beyond the data received";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow and its quarantine of freed blocks are resident memory of its own.
constexpr bool kResidentIsOurs = false;
#else
constexpr bool kResidentIsOurs = true;
#endif

// A field of /proc/self/status in bytes (VmRSS, VmHWM, VmSize).
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  // A line reads like "VmRSS:    1234 kB": stoull() skips the blanks and stops before the unit,
  // and the result is 1234 * 1024 = 1,263,616 bytes. A field that is absent gives 0.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// The peak of resident memory during a download, by the kernel's own high-water mark in a
// child, with the room for the package reserved and with an address-space limit that leaves
// no room for the gibibyte reserved when no size is announced (or a false one is).
TEST_F(LocalHttps, PeakFollowsWhatArrivedWithOrWithoutTheReservation) {
  struct Case {
    const char* name;
    const char* path;
    bool limited;
    bool whole;  // false: the body ends short of what it announced
  } cases[] = {
      {"announced, reserved", "/large", false, true},
      {"unannounced, reserved", "/large_unsized", false, true},
      {"unannounced, under a limit", "/large_unsized", true, true},
      {"a gibibyte announced, under a limit", "/large_announced_a_gibibyte", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.path);
    r.limits.max_body_bytes = std::uint64_t{1} << 30;
    std::fflush(stdout);  // the child must not print this process's pending output again
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Each case downloads in a child, since an address-space limit and a high-water mark belong to
    // a process: neither carries over to the next case or to the test itself.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      struct {
        std::uint64_t ok, received, peak;
      } result{};
      if (c.limited) {
        // Room for the data and the client, none for a gibibyte ahead of it.
        const rlim_t limit = status_bytes("VmSize") + (std::uint64_t{160} << 20);
        // The present address space plus 160 MiB: the 33 MiB body fits even while a buffer is
        // copied from 32 to 64 MiB, but a reservation of 1024 MiB must fail.
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
      }
      std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
      const std::uint64_t before = status_bytes("VmRSS");
      auto body = http_download(r, [&](std::span<const std::uint8_t> chunk, auto) { result.received += chunk.size(); });
      result.ok = body ? 1 : 0;
      result.peak = status_bytes("VmHWM") - before;
      // The 24 bytes go through the pipe in one write; a short write ends the child with 4, a
      // limit that could not be set with 3.
      _exit(::write(out[1], &result, sizeof result) == sizeof result ? 0 : 4);
    }
    ::close(out[1]);
    struct {
      std::uint64_t ok, received, peak;
    } result{};
    // The parent's copy of the write end is closed by now, so a child that dies without writing
    // yields 0 here instead of a read that never returns.
    const auto got = ::read(out[0], &result, sizeof result);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_EQ(result.ok, c.whole ? 1u : 0u);
    // Holds for the false gibibyte as well: the callback saw the whole body before the download
    // was declared short.
    EXPECT_EQ(result.received, kLarge);
    std::printf("[ figure ] %s: peak %.1f MiB for %.1f MiB received\n", c.name, result.peak / 1048576.0,
                result.received / 1048576.0);
    if (kResidentIsOurs)
      EXPECT_LT(result.peak, result.received + (std::uint64_t{16} << 20)) << "resident memory beyond the data received";
  }
  if (!kResidentIsOurs) GTEST_SKIP() << "the peaks are a sanitizer's here; only the downloads were checked";
}

TEST_F(LocalHttps, StatusOutsideSuccessIsTheStatusText) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {{"/missing", "`Download request failed with status: 404 Not Found`"},
               {"/teapot", "`Download request failed with status: 418 I'm a teapot`"},
               {"/odd", "`Download request failed with status: 599 <unknown status code>`"}};
  for (const auto& c : cases) {
    std::size_t chunks = 0;
    auto body = http_download(request(c.path), [&](auto, auto) { ++chunks; });
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), c.error);
    EXPECT_EQ(chunks, 0u);
  }
}

TEST_F(LocalHttps, SizeBoundEndsTheDownload) {
  // The first path announces 300000 bytes and the second no size, so the bound has to hold with
  // and without a length to compare in advance.
  for (const char* path : {"/package", "/unsized"}) {
    auto r = request(path);
    r.limits.max_body_bytes = 1000;
    auto body = http_download(r, [](auto, auto) {});
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().find("larger than the 1000 bytes allowed"), std::string::npos) << body.error();
  }
}

TEST_F(LocalHttps, UntrustedPeerAndPlainHttpAreRefused) {
  // Without the variable the certificate's authority is unknown to the client, and the error has
  // to name the host.
  unsetenv("SSL_CERT_FILE");
  auto untrusted = http_get_text(request("/manifest"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("127.0.0.1"), std::string::npos) << untrusted.error();
  auto plain = request("/manifest");
  plain.url = "http://127.0.0.1:" + port_ + "/manifest";
  EXPECT_FALSE(http_get_text(plain));
}

TEST_F(LocalHttps, ManifestText) {
  auto text = http_get_text(request("/manifest"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\"version\":\"1.0.0\"}");
  const auto log = test::read_file(dir_->path() / "log.jsonl");
  auto last = json::parse(log.substr(log.rfind('\n', log.size() - 2) + 1));
  EXPECT_EQ(last["accept"], "application/json");
}

TEST(StatusText, ReasonTable) {
  EXPECT_EQ(status_reason(404), "Not Found");
  EXPECT_EQ(status_reason(503), "Service Unavailable");
  // A code with no entry gives nullopt, which the download error shows as an unknown status code,
  // as with 599 above.
  EXPECT_EQ(status_reason(299), std::nullopt);
  EXPECT_EQ(download_status_error(500), "`Download request failed with status: 500 Internal Server Error`");
}

}  // namespace
}  // namespace dornix::update
