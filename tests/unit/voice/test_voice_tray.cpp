// voice_set_tray and the tray menu's picks, with a fake tray.
#include <gtest/gtest.h>

#include "voice/voice_rig.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::RigOptions;
using test::VoiceRig;

namespace {

const std::string kActivate = "dornix:voice-activate";

// Calls the command from the "main" page and gives null on success or the error text. The argument
// is JSON, not bool, so that a test can also send a value of the wrong type.
nlohmann::json tray(const VoiceRig& rig, nlohmann::json enabled) {
  return rig.result("main", "voice_set_tray", {{"enabled", enabled}});
}

// Joins id and text, so one comparison covers the ids, the texts and the order of the menu.
std::vector<std::string> texts(const shell::TrayIconSpec& spec) {
  std::vector<std::string> out;
  for (const auto& item : spec.menu) out.push_back(item.id + "=" + item.text);
  return out;
}

// Runs enable, enable, disable, disable, enable. Both the fake driver's shown icons and the ids
// held by shell::Tray are checked, since the two must agree after each change.
TEST(VoiceTray, EnableBuildsOneIconWithItsMenu) {
  VoiceRig rig;
  EXPECT_EQ(tray(rig, true), nullptr);
  EXPECT_EQ(tray(rig, true), nullptr);  // a second enable changes nothing
  auto shown = rig.tray().shown();
  ASSERT_EQ(shown.size(), 1u);
  const auto& icon = shown[0];
  EXPECT_EQ(icon.id, "dornix-voice");
  EXPECT_EQ(icon.tooltip, "Dornix");
  EXPECT_TRUE(icon.menu_on_left_click);
  ASSERT_TRUE(icon.image);
  EXPECT_EQ(icon.image->width, 32u);
  // 32 * 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(icon.image->rgba.size(), 4096u);
  // The same picture in the application's other sizes, for a panel at another scale.
  std::vector<std::uint32_t> sides;
  // The rig supplies sizes 16, 32 and 256. The 32 picture is the icon itself, so only 16 and 256
  // may appear here. For 256 the buffer is 256 * 256 * 4 = 262144 bytes.
  for (const auto& other : icon.other_sizes) {
    EXPECT_EQ(other.width, other.height);
    EXPECT_EQ(other.rgba.size(), std::size_t{other.width} * other.height * 4);
    sides.push_back(other.width);
  }
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 256}));
  EXPECT_EQ(texts(icon), (std::vector<std::string>{"voice_talk=Talk", "voice_open=Show window", "voice_quit=Quit"}));
  for (const auto& item : icon.menu) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator);
  }
  EXPECT_EQ(rig.app().state<shell::Tray>().icon_ids(), std::vector<std::string>{"dornix-voice"});

  EXPECT_EQ(tray(rig, false), nullptr);
  // Polls because the icon may leave the driver's list after the command has already replied.
  ASSERT_TRUE(test::wait_until([&] { return rig.tray().shown().empty(); }));
  EXPECT_TRUE(rig.app().state<shell::Tray>().icon_ids().empty());
  EXPECT_EQ(tray(rig, false), nullptr);  // nothing to remove

  EXPECT_EQ(tray(rig, true), nullptr);
  EXPECT_EQ(rig.tray().shown().size(), 1u);
  EXPECT_EQ(rig.app().state<shell::Tray>().icon_ids(), std::vector<std::string>{"dornix-voice"});
}

TEST(VoiceTray, SpanishTexts) {
  RigOptions options;
  options.spanish = true;
  VoiceRig rig(options);
  EXPECT_EQ(tray(rig, true), nullptr);
  EXPECT_EQ(texts(rig.tray().shown().at(0)),
            (std::vector<std::string>{"voice_talk=Hablar", "voice_open=Mostrar ventana", "voice_quit=Salir"}));
}

// RigOptions is copied into the rig, but the copied shared_ptr still points to the same atomic, so
// a store made after construction changes what the language decision returns.
TEST(VoiceTray, TheLanguageIsReadOnlyWhenTheIconIsBuilt) {
  RigOptions options;
  options.spanish_flag = std::make_shared<std::atomic<bool>>(false);
  VoiceRig rig(options);
  const std::vector<std::string> english{"voice_talk=Talk", "voice_open=Show window", "voice_quit=Quit"};
  const std::vector<std::string> spanish{"voice_talk=Hablar", "voice_open=Mostrar ventana", "voice_quit=Salir"};
  EXPECT_EQ(tray(rig, true), nullptr);
  options.spanish_flag->store(true);
  EXPECT_EQ(tray(rig, true), nullptr);  // the icon is held: nothing is rebuilt
  ASSERT_EQ(rig.tray().shown().size(), 1u);
  EXPECT_EQ(texts(rig.tray().shown()[0]), english);

  EXPECT_EQ(tray(rig, false), nullptr);
  // Wait for the old icon to go; otherwise shown()[0] could still be the English one.
  ASSERT_TRUE(test::wait_until([&] { return rig.tray().shown().empty(); }));
  EXPECT_EQ(tray(rig, true), nullptr);
  ASSERT_EQ(rig.tray().shown().size(), 1u);
  EXPECT_EQ(texts(rig.tray().shown()[0]), spanish);
}

TEST(VoiceTray, AFailedBuildLeavesNothingAndTheNextOneStartsAnew) {
  VoiceRig rig;
  // Two ways to make a build fail: at position 1, and with no position given. After either, no
  // icon, menu item or id may remain. The fault lasts for one build, so the enable after the loop
  // succeeds with no reset, and its 3 live items are the three menu entries.
  for (std::optional<std::size_t> at : {std::optional<std::size_t>{1}, std::optional<std::size_t>{}}) {
    rig.tray().fail_next_build(at);
    EXPECT_EQ(tray(rig, true), "voice_tray_failed");
    EXPECT_TRUE(rig.tray().shown().empty());
    EXPECT_EQ(rig.tray().items_alive(), 0u);
    EXPECT_TRUE(rig.app().state<shell::Tray>().icon_ids().empty());
  }
  EXPECT_EQ(tray(rig, true), nullptr);
  EXPECT_EQ(rig.tray().shown().size(), 1u);
  EXPECT_EQ(rig.tray().items_alive(), 3u);
}

// Disabling with no icon normally returns null, so the error from the second call can only come
// from the broken lock.
TEST(VoiceTray, ABrokenLockFailsBothWays) {
  VoiceRig rig;
  rig.state().tray.mark_broken();
  EXPECT_EQ(tray(rig, true), "voice_tray_failed");
  EXPECT_EQ(tray(rig, false), "voice_tray_failed");
  EXPECT_TRUE(rig.tray().shown().empty());
}

TEST(VoiceTray, ArgumentErrorsLeaveTheSlotAlone) {
  VoiceRig rig;
  // The string "true" is not converted to a boolean; the call is refused before an icon is built.
  EXPECT_EQ(tray(rig, "true"),
            "invalid args `enabled` for command `voice_set_tray`: invalid type: string \"true\", expected a boolean");
  // Goes round the tray() helper, which always sends the key; here the payload is an empty object.
  EXPECT_EQ(rig.result("main", "voice_set_tray"),
            "invalid args `enabled` for command `voice_set_tray`: command voice_set_tray missing required key enabled");
  EXPECT_TRUE(rig.tray().shown().empty());
}

TEST(VoiceTray, MenuPicks) {
  VoiceRig rig;
  // Listeners sit in two windows because a "voice_talk" pick has to reach both pages, not just the
  // main one.
  rig.listen("main", kActivate);
  rig.listen("assistant", kActivate);
  ASSERT_EQ(tray(rig, true), nullptr);

  EXPECT_TRUE(rig.tray().pick(rig.app(), "dornix-voice", "voice_talk"));
  ASSERT_TRUE(rig.wait_events("main", kActivate, 1));
  ASSERT_TRUE(rig.wait_events("assistant", kActivate, 1));
  EXPECT_EQ(rig.events("main", kActivate)[0], (nlohmann::json{{"source", "tray"}}));

  // Ids that differ in any way do nothing.
  for (const char* id : {"Voice_talk", "voice_talk ", "voice_tal", "voice_talks", "voice_OPEN", ""})
    EXPECT_TRUE(rig.tray().pick(rig.app(), "dornix-voice", id));
  // Give a stray event time to arrive before checking that the count is still 1.
  ASSERT_TRUE(rig.window_system().wait_idle());
  EXPECT_EQ(rig.events("main", kActivate).size(), 1u);

  // Put all three properties in the wrong state, so that "voice_open" has to show, restore and
  // focus the window. The assistant must stay hidden.
  ASSERT_TRUE(rig.window_system().modify_window("main", [](shell::HeadlessWindowState& w) {
    w.visible = false;
    w.minimized = true;
    w.focused = false;
  }));
  EXPECT_TRUE(rig.tray().pick(rig.app(), "dornix-voice", "voice_open"));
  auto w = rig.window_system().window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  EXPECT_FALSE(rig.window_system().window("assistant")->visible);

  // Keep-alive is switched on first to show that "voice_quit" ends the application all the same,
  // with exit code 0.
  EXPECT_EQ(rig.result("main", "voice_set_keep_alive", {{"enabled", true}}), nullptr);
  EXPECT_TRUE(rig.tray().pick(rig.app(), "dornix-voice", "voice_quit"));
  EXPECT_EQ(rig.runner().wait_exit(10s), 0);
}

}  // namespace
