// What reading one hand-over costs the running instance's listener, for bodies up to the
// 1 MiB bound: an ordinary launch, a long command line, and bodies made to be slow to parse.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/single_instance_internal.hpp"

using namespace dornix;

namespace {

constexpr std::size_t kBound = platform::kInstanceMessageLimit;

void Deliver(benchmark::State& state, std::string body) {
  std::size_t delivered = 0;
  const platform::SecondInstanceHandler handler = [&](std::vector<std::string>, std::string) { ++delivered; };
  for (auto _ : state) benchmark::DoNotOptimize(platform::deliver_instance_message(handler, body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  benchmark::DoNotOptimize(delivered);
}

std::string body_of(const std::vector<std::string>& args) {
  return platform::SingleInstance::encode_message(args, "/home/user").substr(4);
}

std::string many_arrays() {
  // Within the nesting bound, a megabyte of small arrays in a member nobody reads.
  std::string body = R"({"args":[],"cwd":"/","x":[)";
  while (body.size() + 4 < kBound) body += "[],";
  body += "[]]}";
  return body;
}

BENCHMARK_CAPTURE(Deliver, launch, body_of({"/opt/dornix/dornix", "--assistant"}));
BENCHMARK_CAPTURE(Deliver, long_command_line, body_of({"dornix", std::string(kBound - 64, 'a')}))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Deliver, megabyte_of_brackets, std::string(kBound, '['))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Deliver, brackets_as_the_arguments, R"({"args":)" + std::string(kBound - 8, '['))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Deliver, megabyte_of_small_arrays, many_arrays())->Unit(benchmark::kMillisecond);

}  // namespace
