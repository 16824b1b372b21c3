// The mascot's hit rectangles: decoding, validation, the environment gate, and the cursor
// polling with a scripted cursor.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>

#include "support/stderr_capture.hpp"
#include "voice/voice_rig.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::RigOptions;
using test::VoiceRig;

namespace {

const std::string kHover = "dornix:voice-mascot-hover";
// The command puts this in front of the decoder's reason. decode_hit_rects returns the bare
// reason, which is why DecoderMessages compares without it.
const std::string kPrefix = "invalid args `rects` for command `voice_set_mascot_hit_rects`: ";

// Sets an environment variable for one scope, or removes it when value is null, and puts the
// former state back at the end so that later tests in the process are not affected. The tests
// declare it before their VoiceRig: objects are destroyed in reverse order, so the setting
// outlasts the rig.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    // Copied into a string before setenv runs, since the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive this
  // object; the callers pass string literals.
  const char* name_;
  // Empty when the variable did not exist before, which is not the same as existing with an empty
  // value: the destructor then unsets it.
  std::optional<std::string> old_;
};

// Linux shows one directory entry under /proc/self/task for each thread of the process, so
// counting the entries counts the threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Calls the command from the mascot window and returns its value or its error text. A discarded
// JSON value means "leave the key out", which differs from null, sent as an explicit null.
nlohmann::json set_rects(const VoiceRig& rig, nlohmann::json rects) {
  nlohmann::json args = nlohmann::json::object();
  if (!rects.is_discarded()) args["rects"] = rects;
  return rig.result("mascot", "voice_set_mascot_hit_rects", args);
}

TEST(HitRects, DecoderMessages) {
  struct Case {
    nlohmann::json rects;
    std::string reason;
  };
  // The order of checks shows in the rows. {1, true} is refused for its second value before its
  // length matters, while in {1, 2, 3, 4, true} the fifth value is never looked at for its type
  // and only the length is reported. With both `x` and `height` absent, `x` is the one named.
  const std::vector<Case> cases = {
      {5, "invalid type: integer `5`, expected a sequence"},
      {{{"x", 1}}, "invalid type: map, expected a sequence"},
      {nlohmann::json::array({nullptr}), "invalid type: null, expected struct HitRect"},
      {{1, 2, 3, 4}, "invalid type: integer `1`, expected struct HitRect"},
      {{"r"}, "invalid type: string \"r\", expected struct HitRect"},
      {{{1, 2, 3}}, "invalid length 3, expected struct HitRect with 4 elements"},
      {{nlohmann::json::array()}, "invalid length 0, expected struct HitRect with 4 elements"},
      {{{1, 2, 3, 4, 5}}, "invalid length 5, expected fewer elements in array"},
      {{{1, 2, 3, 4, true}}, "invalid length 5, expected fewer elements in array"},
      {{{1, true}}, "invalid type: boolean `true`, expected f64"},
      {{{1, 2}}, "invalid length 2, expected struct HitRect with 4 elements"},
      {{{{"x", 1}, {"y", 2}, {"width", 3}}}, "missing field `height`"},
      {{{{"y", 2}, {"width", 3}}}, "missing field `x`"},
      {{{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}}, "invalid type: string \"1\", expected f64"},
      // Entries are looked at in byte order of their keys: "height" before "x".
      {{{{"x", "a"}, {"y", 2}, {"width", 3}, {"height", false}}}, "invalid type: boolean `false`, expected f64"},
      {{{{"x", 1.5}, {"y", 2}, {"width", 3}}}, "missing field `height`"},
      // The first failing element decides.
      {{{1, 2, 3, 4}, {1, 2}, nullptr}, "invalid length 2, expected struct HitRect with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rects.dump());
    auto decoded = voice::decode_hit_rects(c.rects);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.reason);
  }
  const voice::HitRect same{10, 20, 30, 40};
  // Three spellings of one rectangle: four numbers in the order x, y, width, height; an object;
  // and an object in another order with an unknown key, which is ignored.
  for (const nlohmann::json& form :
       {nlohmann::json{{10, 20, 30, 40}}, nlohmann::json{{{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}},
        nlohmann::json{{{"height", 40.0}, {"extra", "text"}, {"width", 3e1}, {"y", 20}, {"x", 10}}}}) {
    auto decoded = voice::decode_hit_rects(form);
    ASSERT_TRUE(decoded) << form.dump();
    // The outer * takes the decoder's result and the inner * the optional list inside it.
    EXPECT_EQ(**decoded, std::vector<voice::HitRect>{same});
  }
  // Null is no error: decoding succeeds, and the optional list inside is empty.
  EXPECT_FALSE(*voice::decode_hit_rects(nullptr));
}

TEST(HitRects, TheGateDropsEverythingThatDecodes) {
  // Only the exact text "1" opens the gate; "true", "01" or a blank beside the 1 leave it shut.
  // The cast gives the null the same type as the literals, which the deduced list needs.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "true", " 1", "1 ", "01"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedVar var("DORNIX_VOICE_CLICK_THROUGH", value);
    VoiceRig rig;
    // Five rectangles, and in the next call a zero width, would be refused with the gate open.
    // Here they answer null because validation is never reached, while a value that cannot be
    // decoded still gives its error.
    EXPECT_EQ(set_rects(rig, {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}), nullptr);
    EXPECT_EQ(set_rects(rig, {{0, 0, 0, 1}}), nullptr);
    EXPECT_EQ(set_rects(rig, 5), kPrefix + "invalid type: integer `5`, expected a sequence");
    auto s = rig.hit_state();
    EXPECT_TRUE(s.rects.empty());
    EXPECT_FALSE(s.polling);
  }
  ScopedVar var("DORNIX_VOICE_CLICK_THROUGH", "1");
  RigOptions options;
  // The gate variable is now "1", yet no polling may start on Wayland.
  options.wayland = true;
  VoiceRig rig(options);
  EXPECT_EQ(set_rects(rig, {{0, 0, 1, 1}}), nullptr);
  EXPECT_FALSE(rig.hit_state().polling);
}

TEST(HitRects, ValidationKeepsTheStoredList) {
  ScopedVar var("DORNIX_VOICE_CLICK_THROUGH", "1");
  VoiceRig rig;
  // No mascot cursor: the polling thread runs, but nothing switches.
  const nlohmann::json four = {
      {0, 0, 10, 10}, {-5, -5, 1, 1}, {{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}}, {0.5, 0.5, 0.25, 0.25}};
  EXPECT_EQ(set_rects(rig, four), nullptr);
  // Four rectangles are still accepted; the first refused list below has five. Negative positions
  // are allowed, since only width and height have to be above zero.
  EXPECT_EQ(rig.hit_state().rects.size(), 4u);
  const double inf = std::numeric_limits<double>::infinity();
  // Too many entries, zero width, zero height, a negative width, and a good entry followed by a
  // bad one: a single bad rectangle refuses the whole list.
  const std::vector<nlohmann::json> refused = {
      {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}},
      {{0, 0, 0, 1}},
      {{0, 0, 1, 0}},
      {{0, 0, -1, 1}},
      {{0, 0, 1, 1}, {0, 0, 1, -2}},
  };
  for (const auto& rects : refused) {
    SCOPED_TRACE(rects.dump());
    EXPECT_EQ(set_rects(rig, rects), "voice_hit_rects_invalid");
    // The four rectangles stored earlier must survive each refusal.
    EXPECT_EQ(rig.hit_state().rects.size(), 4u);
  }
  // JSON has no notation for infinity or NaN, so these values go straight to the check and not
  // through the command.
  EXPECT_FALSE(voice::hit_rects_valid({{0, 0, inf, 1}}));
  EXPECT_FALSE(voice::hit_rects_valid({{std::nan(""), 0, 1, 1}}));
  EXPECT_FALSE(voice::hit_rects_valid({{0, 0, 1, std::nan("")}}));
  // Once the state is marked broken, even a list that passes validation gets the same error text.
  rig.state().mascot_hit.mark_broken();
  EXPECT_EQ(set_rects(rig, {{0, 0, 1, 1}}), "voice_hit_rects_invalid");
}

TEST(HitRects, SwitchLines) {
  EXPECT_EQ(voice::mascot_switch_line(1500, 820, 1400, 760, 1.5, true),
            "[voice] mascot hit: cursor=(1500,820) origin=(1400,760) scale=1.5 inside=true\n");
  // Cursor halves round to the even neighbour: 10.5 becomes 10 and 11.5 becomes 12.
  EXPECT_EQ(voice::mascot_switch_line(10.5, 11.5, -1920, -5, 1.0, false),
            "[voice] mascot hit: cursor=(10,12) origin=(-1920,-5) scale=1 inside=false\n");
  // The scale is written with the fewest digits that read back as the same number and without an
  // exponent, so 1e21 comes out in full.
  const std::pair<double, const char*> scales[] = {
      {1.25, "1.25"},
      {0.0, "0"},
      {-2.0, "-2"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [k, text] : scales) EXPECT_EQ(voice::scale_text(k), text);
}

TEST(HitRects, InsideIsInclusiveAndNaNIsOutside) {
  const std::vector<voice::HitRect> rects{{0, 0, 128, 150}, {200, 0, 10, 10}};
  // The far corner belongs to the rectangle: 0 + 128 and 0 + 150 are still inside, while 128.01 is
  // past that edge and short of the second rectangle, which starts at 200. Comparisons with NaN
  // are false, so such a point lands outside.
  EXPECT_TRUE(voice::point_in_rects(rects, 128, 150));
  EXPECT_TRUE(voice::point_in_rects(rects, 0, 0));
  EXPECT_FALSE(voice::point_in_rects(rects, 128.01, 10));
  EXPECT_TRUE(voice::point_in_rects(rects, 205, 5));
  EXPECT_FALSE(voice::point_in_rects(rects, std::nan(""), 5));
}

TEST(HitRects, PollingSwitchesClickThroughAsTheCursorMoves) {
  ScopedVar var("DORNIX_VOICE_CLICK_THROUGH", "1");
  VoiceRig rig;
  rig.listen("mascot", kHover);
  // Bound to the target "main", this listener must stay empty, as hover events are meant for the
  // mascot.
  rig.listen("main", kHover, "main");
  // The local point is (cursor - origin) / scale. With no title bar the origin is the outer
  // position itself, (1400, 760), as the captured lines confirm.
  ASSERT_TRUE(rig.window_system().modify_window("mascot", [](shell::HeadlessWindowState& w) {
    w.outer_position = {1400, 760};
    w.title_bar = 0;
    w.scale_factor = 2.0;
  }));
  rig.window_system().set_cursor_position(shell::PhysicalPosition{1500, 800});  // (50, 20): inside
  // Capturing starts before the list is set, because the polling it starts may write a line at any
  // time.
  test::StderrCapture err;
  EXPECT_EQ(set_rects(rig, {{0, 0, 64, 75}}), nullptr);
  EXPECT_TRUE(rig.hit_state().polling);
  // That nothing is sent cannot be waited for, so the test lets a fixed time pass.
  std::this_thread::sleep_for(300ms);  // several cycles: inside while receiving, nothing to do
  EXPECT_TRUE(rig.events("mascot", kHover).empty());

  // This gives (1000 - 1400) / 2 = -200 and (500 - 760) / 2 = -130, left of and above the 64 x 75
  // rectangle.
  rig.window_system().set_cursor_position(shell::PhysicalPosition{1000, 500});  // outside
  ASSERT_TRUE(rig.wait_events("mascot", kHover, 1));
  // Read directly after the event arrived, so the window must already ignore the cursor by the
  // time the page hears of it.
  EXPECT_TRUE(rig.window_system().window("mascot")->ignore_cursor_events);
  EXPECT_TRUE(rig.hit_state().click_through);

  rig.window_system().set_cursor_position(shell::PhysicalPosition{1500, 800});
  ASSERT_TRUE(rig.wait_events("mascot", kHover, 2));
  EXPECT_FALSE(rig.window_system().window("mascot")->ignore_cursor_events);
  EXPECT_EQ(rig.events("mascot", kHover), (std::vector<nlohmann::json>{{{"inside", false}}, {{"inside", true}}}));
  EXPECT_TRUE(rig.events("main", kHover).empty());

  // A second list while polling starts no second thread; moving out again switches once.
  const std::size_t threads = thread_count();
  // The cursor stays at local (50, 20), which the new 10 x 10 rectangle no longer covers; the
  // third switch comes from the list alone.
  EXPECT_EQ(set_rects(rig, {{0, 0, 10, 10}}), nullptr);
  EXPECT_EQ(thread_count(), threads);
  ASSERT_TRUE(rig.wait_events("mascot", kHover, 3));
  EXPECT_TRUE(rig.hit_state().click_through);

  // Emptying the list takes click-through off at once and ends the thread within a cycle.
  EXPECT_EQ(set_rects(rig, nlohmann::json::value_t::discarded), nullptr);
  ASSERT_TRUE(rig.window_system().wait_idle());
  EXPECT_FALSE(rig.window_system().window("mascot")->ignore_cursor_events);
  EXPECT_FALSE(rig.hit_state().click_through);
  // The captured text is read only after polling has ended, so no late line can be missed.
  ASSERT_TRUE(test::wait_until([&] { return !rig.hit_state().polling; }));
  const std::string text = err.finish();
  // One line for each switch made by the cursor check. Switching click-through off by emptying the
  // list writes no line and, as the next check shows, sends no hover event.
  EXPECT_EQ(text,
            "[voice] mascot hit: cursor=(1000,500) origin=(1400,760) scale=2 inside=false\n"
            "[voice] mascot hit: cursor=(1500,800) origin=(1400,760) scale=2 inside=true\n"
            "[voice] mascot hit: cursor=(1500,800) origin=(1400,760) scale=2 inside=false\n");
  EXPECT_EQ(rig.events("mascot", kHover).size(), 3u);
}

// The body run as the dispatcher would, from a window that still exists, for a mascot that
// does not.
nlohmann::json run_hit_rects(const VoiceRig& rig, nlohmann::json rects) {
  // A std::promise can only be moved; behind a shared pointer the lambda that holds it can be
  // copied. The pointer kept here also means that a call that never answers blocks at get() below.
  auto answer = std::make_shared<std::promise<shell::InvokeResult>>();
  auto future = answer->get_future();
  shell::Invoke call("voice_set_mascot_hit_rects", shell::InvokePayload::json({{"rects", rects}}),
                     *rig.app().find_window("main"),
                     shell::Responder([answer](shell::InvokeResult r) { answer->set_value(std::move(r)); }));
  voice::voice_set_mascot_hit_rects(call);
  auto r = future.get();
  // An error is marked with a prefix, so it can never equal the null that the callers expect.
  return r.ok ? r.value : nlohmann::json("error: " + r.value.dump());
}

TEST(HitRects, AMissingMascotEndsThePollingAtItsFirstCycle) {
  ScopedVar var("DORNIX_VOICE_CLICK_THROUGH", "1");
  RigOptions options;
  options.floating_windows = false;
  VoiceRig rig(options);
  EXPECT_EQ(run_hit_rects(rig, {{0, 0, 1, 1}}), nullptr);
  // The list is stored even though no mascot exists to apply it to.
  EXPECT_EQ(rig.hit_state().rects.size(), 1u);
  ASSERT_TRUE(test::wait_until([&] { return !rig.hit_state().polling; }));
  EXPECT_EQ(run_hit_rects(rig, {{0, 0, 2, 2}}), nullptr);  // starts another
  EXPECT_TRUE(rig.hit_state().polling);
  ASSERT_TRUE(test::wait_until([&] { return !rig.hit_state().polling; }));
  // The second list replaced the first, hence 1 and not 2, and the end of the polling did not
  // clear it.
  EXPECT_EQ(rig.hit_state().rects.size(), 1u);
}

TEST(HitRects, ABadScaleDividesByOneButIsWrittenAsReported) {
  ScopedVar var("DORNIX_VOICE_CLICK_THROUGH", "1");
  VoiceRig rig;
  rig.listen("mascot", kHover);
  ASSERT_TRUE(rig.window_system().modify_window("mascot", [](shell::HeadlessWindowState& w) {
    w.outer_position = {-100, -50};
    w.title_bar = 0;
    w.scale_factor = 0.0;
  }));
  rig.window_system().set_cursor_position(shell::PhysicalPosition{-20, -30});  // (80, 20) with divisor 1
  test::StderrCapture err;
  // Local x = -20 - (-100) = 80 lies beyond the width of 50, so the first check switches to
  // outside. Dividing by the reported 0 would give no usable point.
  EXPECT_EQ(set_rects(rig, {{0, 0, 50, 50}}), nullptr);
  ASSERT_TRUE(rig.wait_events("mascot", kHover, 1));
  // An empty array ends the polling just as a left-out key does.
  EXPECT_EQ(set_rects(rig, nlohmann::json::array()), nullptr);
  ASSERT_TRUE(test::wait_until([&] { return !rig.hit_state().polling; }));
  // The line shows the scale as reported, 0, and not the divisor 1 that was used.
  EXPECT_EQ(err.finish(), "[voice] mascot hit: cursor=(-20,-30) origin=(-100,-50) scale=0 inside=false\n");
}

}  // namespace
