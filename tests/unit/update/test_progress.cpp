/*
 * Drives the download progress throttle with a clock moved by hand, so timing rules are checked
 * without sleeping. Each chunk adds to a running sum; the throttle then decides whether to pass
 * the sum on, depending on the time since the last emission and on the announced size. The
 * remaining tests pin the JSON text sent for a progress step and the parsing of an announced size.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "update/progress.hpp"

namespace dornix::update {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressThrottle::Clock;

struct Emitted {
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
  bool operator==(const Emitted&) const = default;
};

// A throttle on a clock that the test moves.
struct ThrottleFixture {
  Clock::time_point now{std::chrono::seconds(1000)};
  std::vector<Emitted> emitted;
  // Both lambdas capture this fixture's address, so it must stay where it was built. The clock and
  // the list are declared above the throttle and thus exist before it does.
  ProgressThrottle throttle{[this](std::uint64_t d, std::optional<std::uint64_t> t) {
                              emitted.push_back({d, t});
                            },
                            [this] { return now; }};
};

struct Step {
  Clock::duration advance;
  std::uint64_t length;
  std::optional<std::uint64_t> announced;
};

struct ThrottleCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Emitted> expected;
};

class Throttle : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(Throttle, Decisions) {
  ThrottleFixture f;
  for (const auto& s : GetParam().steps) {
    // The clock moves before the chunk arrives, so a step's advance is the time since the previous
    // step, not since the start.
    f.now += s.advance;
    f.throttle.on_chunk(s.length, s.announced);
  }
  EXPECT_EQ(f.emitted, GetParam().expected);
}

const auto kNone = std::optional<std::uint64_t>{};

// Time is measured from the last emission, not the last chunk. In
// "held_chunk_does_not_move_the_window" the chunk at 150 ms is held with a sum of 2, and the one
// at 200 ms emits 3. Reaching the announced size emits regardless of time: 400 is sent, 800 is
// held after 10 ms, 1000 is sent. With an announced size of 0 the sum has reached it from the
// start, so each chunk emits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Throttle,
    ::testing::Values(
        ThrottleCase{"first_chunk_always", {{1ms, 10, kNone}}, {{10, kNone}}},
        ThrottleCase{
            "199ms_holds_200ms_emits", {{0ms, 1, kNone}, {199ms, 1, kNone}, {1ms, 1, kNone}}, {{1, kNone}, {3, kNone}}},
        ThrottleCase{"size_reached_emits",
                     {{0ms, 400, 1000}, {10ms, 400, 1000}, {10ms, 200, 1000}},
                     {{400, 1000}, {1000, 1000}}},
        ThrottleCase{"zero_size_every_chunk", {{0ms, 5, 0}, {1ms, 5, 0}, {1ms, 0, 0}}, {{5, 0}, {10, 0}, {10, 0}}},
        ThrottleCase{"beyond_announced_every_chunk",
                     {{0ms, 10, 10}, {1ms, 5, 10}, {1ms, 5, 10}},
                     {{10, 10}, {15, 10}, {20, 10}}},
        ThrottleCase{"zero_length_chunk_is_a_call", {{0ms, 0, kNone}, {200ms, 0, kNone}}, {{0, kNone}, {0, kNone}}},
        ThrottleCase{"clock_backwards_only_size_rule", {{0ms, 1, 3}, {-5s, 1, 3}, {0ms, 1, 3}}, {{1, 3}, {3, 3}}},
        ThrottleCase{"held_chunk_does_not_move_the_window",
                     {{0ms, 1, kNone}, {150ms, 1, kNone}, {50ms, 1, kNone}},
                     {{1, kNone}, {3, kNone}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThrottleSum, SaturatesAtTheLargestValue) {
  ThrottleFixture f;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The sum starts one below the maximum, so adding 5 would wrap around to 3. It must stop at the
  // maximum instead, and a further chunk must leave it there.
  f.throttle.on_chunk(max - 1, std::nullopt);
  f.now += 1s;
  f.throttle.on_chunk(5, std::nullopt);
  f.now += 1s;
  f.throttle.on_chunk(5, std::nullopt);
  EXPECT_EQ(f.throttle.downloaded(), max);
  EXPECT_EQ(f.emitted.back().downloaded, max);
}

TEST(UpdateProgressText, MembersInOrderAndCompact) {
  EXPECT_EQ(serialize_update_progress({"downloading", "0.2.0", 0, std::nullopt}),
            R"({"phase":"downloading","version":"0.2.0","downloaded":0,"total":null})");
  // The quotes in the version must be escaped, and the largest 64-bit count must appear as an
  // exact integer, not in floating-point form.
  EXPECT_EQ(serialize_update_progress({"downloading", "1.0.0-\"rc\"", 18446744073709551615u, 7}),
            R"({"phase":"downloading","version":"1.0.0-\"rc\"","downloaded":18446744073709551615,"total":7})");
}

TEST(AnnouncedSize, PlainUnsignedDecimalOnly) {
  // One leading plus is accepted, but a minus, a space, an exponent or a lone plus is not. The
  // largest 64-bit value parses, and one more gives no size instead of a wrapped number.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {{"1000", 1000},
               {"+5", 5},
               {"0", 0},
               {"18446744073709551615", 18446744073709551615u},
               {"18446744073709551616", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"-1", std::nullopt},
               {"1e3", std::nullopt},
               {" 1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_announced_size(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace dornix::update
