// The updater's two heavy steps beside the standard tools, on the same 256 MiB file in one run:
// the minisign signature check against `minisign -V`, and the download over loopback HTTPS
// against `curl`. The ratios (ours against the tool's speed) are printed at the end; for the
// download also the median of pairs run one right after the other, which holds when the
// machine's speed drifts, with the peak of resident memory our downloads reached.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "update/http.hpp"
#include "update/signature.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dornix::update;

// The shift is done in std::size_t: 256 << 20 is 268435456 bytes.
constexpr std::size_t kSize = std::size_t{256} << 20;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The throwing form of file_size is used, so a missing file ends in an exception, not in an
  // empty string.
  std::string out(fs::file_size(p), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Returns the raw status of std::system, which callers only compare with 0. With input taken from
// /dev/null a tool cannot wait for someone to type.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()); }

// One temporary folder with the package, its key pair and signature, and an HTTPS server.
struct Setup {
  fs::path dir, package, sig, pub;
  std::string pubkey_b64, signature, port;
  // Stays -1 until the fork; the destructor signals only a positive id, since kill with -1 would
  // reach every process it may signal.
  pid_t server = -1;

  Setup() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string of its own that
    // can be changed.
    std::string tmpl = (fs::temp_directory_path() / "dornix-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    package = dir / "package.bin";
    {
      // 1 << 17 words of 8 bytes make a block of 1 MiB, so 256 passes write exactly kSize. The
      // fixed seed gives the same package in each run, and the inner scope closes the stream
      // before minisign reads the file.
      std::vector<std::uint64_t> block(1 << 17);
      std::mt19937_64 rng(42);
      std::ofstream out(package, std::ios::binary);
      for (std::size_t written = 0; written < kSize; written += block.size() * 8) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    pub = dir / "key.pub";
    sig = dir / "package.bin.minisig";
    // -W makes a key without a password, so neither this step nor the signing below has to ask for
    // one.
    run("minisign -G -W -f -p '" + pub.string() + "' -s '" + (dir / "key.sec").string() + "'");
    run("minisign -S -s '" + (dir / "key.sec").string() + "' -m '" + package.string() + "' -x '" + sig.string() + "'");
    signature = read_all(sig);
    const std::string pub_text = read_all(pub);
    // The whole text of the key file is encoded, its comment line included, while the signature is
    // kept as the plain text of its file.
    pubkey_b64 = base64(pub_text);

    // The unnamed stream is destroyed at the end of this statement, so the routes are on file
    // before the server starts.
    std::ofstream(dir / "routes.json") << "{\"/package\": {\"file\": \"" << package.string() << "\"}}";
    // Two parents up from bench/bench_update.cpp is the project root. The path is fixed when
    // compiling, so the sources must still be there at run time.
    const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests" / "support" / "update_server.py";
    const fs::path port_file = dir / "port";
    server = fork();
    if (server == 0) {
      execlp("python3", "python3", script.c_str(), "--dir", (dir / "tls").c_str(), "--routes",
             (dir / "routes.json").c_str(), "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
      // Reached only when python3 could not be started. _exit leaves out the exit handlers and
      // buffered output the child inherited from the benchmark.
      _exit(127);
    }
    // The port file is the sign that the server is up. If it has not appeared after 60 seconds,
    // read_all throws.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(port_file) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port = read_all(port_file);
    // OpenSSL takes its default trust file from this variable, so it has to be set before the
    // first download. The curl runs name the same file with --cacert.
    setenv("SSL_CERT_FILE", (dir / "tls" / "ca.pem").c_str(), 1);
  }
  ~Setup() {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes. "Man" becomes 0x4D616E and gives "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
    }
    if (i < bytes.size()) {
      // One or two bytes are left, padded with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
      // The casts to unsigned char stop bytes above 127 from being sign-extended into the other
      // bits.
      unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      out += abc[(v >> 18) & 63];
      out += abc[(v >> 12) & 63];
      out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }
  std::string url() const { return "https://127.0.0.1:" + port + "/package"; }
};

Setup& setup() {
  // Made on first use and destroyed at normal exit, so the server is still up for the paired
  // downloads that main runs after the benchmarks.
  static Setup s;
  return s;
}

std::map<std::string, double> g_seconds;  // mean seconds per iteration, by benchmark

void record(benchmark::State& state, const char* name, std::chrono::steady_clock::duration total) {
  // A benchmark run again under the same name replaces its earlier mean.
  g_seconds[name] = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The updater checks the package bytes it holds in memory after the download.
void BM_VerifyOurs(benchmark::State& state) {
  auto& s = setup();
  std::chrono::steady_clock::duration total{};
  // Read before the loop, so disk time stays out of our figure.
  const std::string data = read_all(s.package);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ok = verify_signature(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), s.signature,
                               s.pubkey_b64);
    total += std::chrono::steady_clock::now() - start;
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  record(state, "verify_ours", total);
}

void BM_VerifyMinisignTool(benchmark::State& state) {
  auto& s = setup();
  std::chrono::steady_clock::duration total{};
  // The tool's time also includes starting a shell and the process and reading the package from
  // its file.
  const std::string command =
      "minisign -V -q -p '" + s.pub.string() + "' -m '" + s.package.string() + "' -x '" + s.sig.string() + "'";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = run(command);
    total += std::chrono::steady_clock::now() - start;
    if (rc != 0) state.SkipWithError("minisign -V failed");
  }
  record(state, "verify_tool", total);
}

void BM_DownloadOurs(benchmark::State& state) {
  auto& s = setup();
  std::chrono::steady_clock::duration total{};
  HttpRequest request;
  request.url = s.url();
  request.user_agent = "Dornix-Updater/bench";
  // 1 GiB leaves ample room above the 256 MiB package.
  request.limits.max_body_bytes = std::uint64_t{1} << 30;
  request.limits.total_timeout = std::chrono::seconds(300);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto body = http_download(request, [](auto, auto) {});
    total += std::chrono::steady_clock::now() - start;
    // The size is compared as well, so a truncated body does not count as a download.
    if (!body || body->size() != kSize) state.SkipWithError(body ? "short body" : body.error().c_str());
  }
  record(state, "download_ours", total);
}

void BM_DownloadCurlTool(benchmark::State& state) {
  auto& s = setup();
  std::chrono::steady_clock::duration total{};
  // -f turns an HTTP error status into a non-zero exit, which the check on rc relies on.
  const std::string command = "curl -sf -o /dev/null --cacert '" + (s.dir / "tls" / "ca.pem").string() + "' " + s.url();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = run(command);
    total += std::chrono::steady_clock::now() - start;
    if (rc != 0) state.SkipWithError("curl failed");
  }
  record(state, "download_tool", total);
}

// Seconds of one call.
template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours then curl, `pairs` times; the median of the speed ratios.
double paired_download_ratio(int pairs) {
  auto& s = setup();
  HttpRequest request;
  request.url = s.url();
  request.user_agent = "Dornix-Updater/bench";
  request.limits.max_body_bytes = std::uint64_t{1} << 30;
  request.limits.total_timeout = std::chrono::seconds(300);
  const std::string curl = "curl -sf -o /dev/null --cacert '" + (s.dir / "tls" / "ca.pem").string() + "' " + s.url();
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    bool ok = true;
    const double ours = timed([&] {
      auto body = http_download(request, [](auto, auto) {});
      ok = body && body->size() == kSize;
    });
    // curl is skipped when our download failed, and one failure in either makes the whole result
    // 0.
    const double tool = timed([&] { ok = ok && run(curl) == 0; });
    if (!ok) return 0;
    // Time of the tool over ours: 0.6 s against 0.5 s gives 1.2, so above 1 we are faster.
    ratios.push_back(tool / ours);
  }
  std::sort(ratios.begin(), ratios.end());
  // With 9 pairs this is index 4, the middle one; an even count takes the upper of the two middle
  // values. `pairs` must be at least 1.
  return ratios[ratios.size() / 2];
}

// Real time is needed for the comparison, because the tools work in child processes whose CPU time
// is not counted in this one.
BENCHMARK(BM_VerifyOurs)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyMinisignTool)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadOurs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadCurlTool)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* ours, const char* tool) -> double {
    // A benchmark left out by a filter has no entry, and the ratio is then 0. Counting first keeps
    // operator[] from adding an empty one.
    if (!g_seconds.count(ours) || !g_seconds.count(tool) || g_seconds[ours] <= 0) return 0;
    return g_seconds[tool] / g_seconds[ours];  // speed ratio: above 1 is faster than the tool
  };
  std::printf("signature check, our speed / minisign -V: %.2f\n", ratio("verify_ours", "verify_tool"));
  std::printf("download, our speed / curl: %.2f\n", ratio("download_ours", "download_tool"));
  std::printf("download, our speed / curl, median of 9 pairs: %.2f\n", paired_download_ratio(9));
  struct rusage usage {};
  // RUSAGE_SELF leaves out the minisign and curl children, but the peak spans the whole process,
  // the package held for the signature check included. Linux gives ru_maxrss in KiB, hence the
  // division by 1024.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.0f MiB (one package: %zu MiB)\n", usage.ru_maxrss / 1024.0, kSize >> 20);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
