// What start-up and each page call cost: building the context, deciding a call, serving the
// loading page.
#include <benchmark/benchmark.h>

#include <mutex>

#include "context/assets_data.hpp"
#include "context/build.hpp"
#include "shell/ipc/access.hpp"

using namespace dornix;

namespace {

// The static is built on the first call and every later call returns the same object, so a
// benchmark that calls this before its loop keeps the build out of its timing.
const shell::AppContext& ctx() {
  static shell::AppContext c = context::build_app_context(context::embedded_asset_table());
  return c;
}

void BuildContext(benchmark::State& state) {
  // Builds a fresh context on each pass instead of using ctx(), which would pay for the build only
  // once.
  for (auto _ : state) benchmark::DoNotOptimize(context::build_app_context(context::embedded_asset_table()));
}
BENCHMARK(BuildContext)->Unit(benchmark::kMicrosecond);

void AdmitCall(benchmark::State& state, const char* address, const char* command, const char* window) {
  std::mutex lock;
  for (auto _ : state) {
    // Classifying the address is inside the loop, so the figure covers both the origin decision
    // and the access check.
    auto origin = shell::classify_origin(address, shell::OriginConfig{});
    benchmark::DoNotOptimize(shell::admit_call(ctx().access_table, lock, command, window, window, origin));
  }
}
BENCHMARK_CAPTURE(AdmitCall, backend_page_admitted, "http://127.0.0.1:4821/#/", "voice_platform", "main");
BENCHMARK_CAPTURE(AdmitCall, backend_page_refused, "http://127.0.0.1:4821/", "plugin:window|hide", "main");
BENCHMARK_CAPTURE(AdmitCall, loading_page, "dornix://localhost/", "plugin:event|listen", "main");

void ServeLoadingPage(benchmark::State& state) {
  // Taken before the loop, so that only the lookup of "/" is timed.
  const auto& table = *ctx().asset_table;
  for (auto _ : state) benchmark::DoNotOptimize(shell::resolve_asset_request(table, "/"));
}
BENCHMARK(ServeLoadingPage);

}  // namespace
