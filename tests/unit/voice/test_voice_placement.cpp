// Where voice_show_assistant puts the assistant: the arithmetic, then the command on the
// headless window system's monitors and windows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "voice/voice_rig.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::RigOptions;
using test::VoiceRig;
using voice::Rect;

namespace {

TEST(Placement, PixelCounts) {
  const std::pair<double, std::int32_t> cases[] = {
      {2.5, 3},
      {568.5, 569},
      {391.5, 392},
      {-2.5, -3},
      {2.4999, 2},
      {0.0, 0},
      {-0.4, 0},
      {std::nan(""), 0},
      {1e10, 2147483647},
      {-1e10, -2147483647 - 1},
      {std::numeric_limits<double>::infinity(), 2147483647},
      {1.375 * 12.0, 17},
      {1.375 * 16.0, 22},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(voice::pixel_count(value), expected);
  }
}

TEST(Placement, BesideTheAnchor) {
  struct Case {
    Rect anchor;
    std::int32_t w, h;
    Rect wa;
    std::int32_t margin;
    std::int32_t x, y;
  };
  const Rect wa{0, 0, 1920, 1040};
  const Case cases[] = {
      {{1700, 800, 128, 150}, 380, 260, wa, 12, 1308, 745},  // more room left
      {{100, 10, 128, 150}, 380, 260, wa, 12, 240, 0},       // right; y clamped to the top
      {{100, 100, 128, 150}, 380, 260, wa, 12, 240, 45},
      {{896, 445, 128, 150}, 380, 260, wa, 12, 1036, 390},  // a tie goes right
      {{436, 300, 128, 150}, 380, 260, {0, 0, 1000, 800}, 12, 576, 245},
      {{300, 100, 500, 150}, 380, 260, {0, 0, 1000, 800}, 12, 0, 45},  // too little room: overlaps
      {{-300, 500, 128, 150}, 380, 260, {-1920, 0, 1920, 1040}, 12, -692, 445},
      {{1700, 800, 128, 151}, 380, 261, wa, 12, 1308, 745},             // both halves drop their remainder
      {{0, -100, 10, -3}, 5, 4, {0, -1000, 1920, 2000}, 12, 22, -103},  // truncation toward zero
      {{500, 500, 128, 150}, 1920, 1100, wa, 12, 0, 0},                 // a box as wide as the area
      {{2680, 1700, 256, 300}, 760, 520, {0, 0, 3840, 2080}, 24, 1896, 1560},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.anchor.x << "," << c.anchor.y);
    const auto p = voice::place_beside_anchor(c.anchor, c.w, c.h, c.wa, c.margin);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

TEST(Placement, InTheCorner) {
  EXPECT_EQ(voice::place_in_corner(380, 260, {0, 0, 1920, 1040}, 16), (shell::PhysicalPosition{1524, 16}));
  EXPECT_EQ(voice::place_in_corner(380, 260, {-1920, 0, 1920, 1040}, 16), (shell::PhysicalPosition{-396, 16}));
  EXPECT_EQ(voice::place_in_corner(2000, 2000, {10, 20, 1920, 1040}, 16), (shell::PhysicalPosition{10, 20}));
  // Geometry near the edge of 32 bits is kept inside the work area, never wrapped.
  const auto far = voice::place_in_corner(100, 100, {2147483000, 0, 600, 600}, 16);
  EXPECT_EQ(far.x, 2147483000 + 600 - 100 - 16);
}

shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                       std::uint32_t wah) {
  shell::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_area = {{x, y}, {w, wah}};
  m.scale_factor = scale;
  return m;
}

void geometry(VoiceRig& rig, const std::string& label, shell::PhysicalPosition at, shell::PhysicalSize size,
              double scale, std::optional<bool> visible = std::nullopt) {
  ASSERT_TRUE(rig.window_system().modify_window(label, [&](shell::HeadlessWindowState& w) {
    w.outer_position = at;
    w.inner_size = size;
    w.title_bar = 0;
    w.scale_factor = scale;
    if (visible) w.visible = *visible;
  }));
}

shell::PhysicalPosition shown_at(VoiceRig& rig) {
  EXPECT_EQ(rig.result("main", "voice_show_assistant"), nullptr);
  EXPECT_TRUE(rig.window_system().wait_idle());
  auto w = rig.window_system().window("assistant");
  EXPECT_TRUE(w && w->visible);
  return w ? w->outer_position : shell::PhysicalPosition{};
}

TEST(Placement, TheCommandUsesTheMascotOrTheCorner) {
  VoiceRig rig;
  rig.window_system().set_monitors({monitor(0, 0, 1920, 1080, 1.0, 1040)});
  geometry(rig, "assistant", {5, 5}, {380, 260}, 1.0, false);
  geometry(rig, "mascot", {1700, 800}, {128, 150}, 1.0, false);
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{1524, 16}));  // hidden mascot: the corner

  geometry(rig, "mascot", {1700, 800}, {128, 150}, 1.0, true);
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{1308, 745}));
  geometry(rig, "mascot", {100, 100}, {128, 150}, 1.0, true);
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{240, 45}));
}

TEST(Placement, ScaleFactorsConvertTheBoxAndTheMargins) {
  VoiceRig rig;
  // A 1.5 monitor; the assistant reports its own scale 1.0: 379 x 261 becomes 569 x 392.
  rig.window_system().set_monitors({monitor(0, 0, 3000, 2000, 1.5, 1900)});
  geometry(rig, "assistant", {0, 0}, {379, 261}, 1.0, false);
  geometry(rig, "mascot", {2000, 1000}, {192, 225}, 1.5, false);
  // Corner: margin 24; x = 3000 - 569 - 24.
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{2407, 24}));
  geometry(rig, "mascot", {2000, 1000}, {192, 225}, 1.5, true);
  // Beside: margin 18 on the left (room 2000 against 808); y = 1000 + 112 - 196.
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{2000 - 569 - 18, 916}));

  // Scale 2 everywhere, the assistant at 2 too: the box keeps its size.
  rig.window_system().set_monitors({monitor(0, 0, 3840, 2160, 2.0, 2080)});
  geometry(rig, "assistant", {0, 0}, {760, 520}, 2.0, false);
  geometry(rig, "mascot", {2680, 1700}, {256, 300}, 2.0, true);
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{1896, 1560}));

  // A NaN scale on the assistant gives a box of 0 x 0 (NaN counts as 0 pixels).
  geometry(rig, "assistant", {0, 0}, {760, 520}, std::nan(""), false);
  geometry(rig, "mascot", {0, 0}, {1, 1}, 2.0, false);
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{3840 - 32, 32}));
}

TEST(Placement, AMascotOffEveryMonitorUsesThePrimary) {
  VoiceRig rig;
  rig.window_system().set_monitors({monitor(0, 0, 1920, 1080, 1.0, 1040)});
  geometry(rig, "assistant", {0, 0}, {380, 260}, 1.0, false);
  geometry(rig, "mascot", {5000, 800}, {128, 150}, 1.0, true);  // no current monitor
  // Still the anchor: left of it, clamped into the primary work area.
  EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{1920 - 380, 745}));
}

TEST(Placement, WithoutAMonitorOrUnderWaylandItOnlyShows) {
  {
    VoiceRig rig;
    rig.window_system().set_monitors({});
    geometry(rig, "assistant", {7, 9}, {380, 260}, 1.0, false);
    EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{7, 9}));
  }
  {
    RigOptions options;
    options.wayland = true;
    VoiceRig rig(options);
    geometry(rig, "assistant", {7, 9}, {380, 260}, 1.0, false);
    EXPECT_EQ(shown_at(rig), (shell::PhysicalPosition{7, 9}));
  }
}

}  // namespace
