// The dispatcher's table, the inline commands, argument texts, quit, hide and open-main, and
// the window-event rules, on the headless window system.
#include <gtest/gtest.h>

#include "voice/voice_rig.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::RigOptions;
using test::VoiceRig;

namespace {

const std::string kActivate = "dornix:voice-activate";
// The event that carries a section to the settings page, as {"tab": section}.
const std::string kOpenSettings = "dornix:open-settings";

// Each row pairs a command with a window that holds the grant for it; from a window without it the
// reply would be the ACL's refusal. The order counts for one row: voice_quit stands last, because
// it ends the shell that the other rows need.
TEST(VoiceDispatch, EveryVoiceCommandAnswersFromAGrantedWindow) {
  VoiceRig rig;
  // Arguments that make each command succeed without side effects that end the test.
  const std::vector<std::tuple<std::string, std::string, nlohmann::json>> calls = {
      {"main", "voice_platform", {}},
      {"mascot", "voice_main_shown", {}},
      {"main", "voice_set_keep_alive", {{"enabled", false}}},
      {"main", "voice_open_main", {}},
      {"main", "voice_show_assistant", {}},
      {"assistant", "voice_hide_assistant", {}},
      {"mascot", "voice_set_mascot_hit_rects", {}},
      {"main", "voice_set_shortcut", {}},
      {"assistant", "voice_set_cancel_shortcut", {{"enabled", false}}},
      {"main", "voice_set_tray", {{"enabled", false}}},
      {"mascot", "voice_quit", {}},
  };
  for (const auto& [label, command, args] : calls) {
    SCOPED_TRACE(command);
    auto reply = rig.call(label, command, args);
    // A reply with no "ok" key counts as a failure here through the default, and the dump shows
    // what came instead.
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  }
  // The exit comes from the voice_quit row, the last call made.
  EXPECT_EQ(rig.runner().wait_exit(10s), 0);
}

TEST(VoiceDispatch, NamesAreMatchedWholeAndByteForByte) {
  RigOptions options;
  // Near misses of real names: another case, a trailing space, a cut-off name and one with a
  // letter too many. They are granted so that the ACL lets them pass and the refusal comes from
  // the dispatcher; without the grant the text would be "not allowed by ACL" and would say nothing
  // about matching.
  options.extra_grants = {"voice_Platform", "voice_platform ", "voice_plat", "voice_platformx", "Voice_quit"};
  VoiceRig rig(options);
  for (const auto& name : options.extra_grants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rig.result("main", name), "Command " + name + " not found");
  }
  // The grants still decide before the dispatcher does.
  EXPECT_EQ(rig.result("main", "voice_main_shown"), "Command voice_main_shown not allowed by ACL");
  // Grants belong to a window: main may call this command, as other tests here do, but the mascot
  // may not.
  EXPECT_EQ(rig.result("mascot", "voice_set_keep_alive", {{"enabled", true}}),
            "Command voice_set_keep_alive not allowed by ACL");
}

// The answer is compared as raw text, since comparing parsed JSON objects would not notice a
// change in the order of the keys.
TEST(VoiceDispatch, PlatformAnswersWithItsFourKeysInOrder) {
  for (bool wayland : {false, true}) {
    SCOPED_TRACE(wayland);
    RigOptions options;
    options.wayland = wayland;
    VoiceRig rig(options);
    for (const char* label : {"main", "mascot", "assistant"}) {
      // The command takes no arguments, and an extra one must not disturb it.
      auto future = rig.page(label).invoke("voice_platform", {{"ignored", 1}});
      auto text = shell::wait_for(future, 10s);
      ASSERT_TRUE(text);
      // w is the flag itself and n its opposite: on Wayland the reply has "wayland":true with
      // mascotSupported and shortcutSupported both false.
      const std::string w = wayland ? "true" : "false", n = wayland ? "false" : "true";
      EXPECT_EQ(*text, R"({"ok":true,"value":{"os":"linux","wayland":)" + w + R"(,"mascotSupported":)" + n +
                           R"(,"shortcutSupported":)" + n + "}}");
    }
  }
}

TEST(VoiceDispatch, MainShownFollowsVisibilityAndMinimisation) {
  VoiceRig rig;
  struct Case {
    bool visible, minimized, expected;
  };
  // Visible alone is not enough: a window that is visible but minimised counts as not shown.
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    ASSERT_TRUE(rig.window_system().modify_window("main", [&](shell::HeadlessWindowState& w) {
      w.visible = c.visible;
      w.minimized = c.minimized;
    }));
    EXPECT_EQ(rig.result("assistant", "voice_main_shown"), c.expected);
  }
  // With main gone the command must answer false, not an error. The idle wait lets the destruction
  // take effect first, and the question then comes from the mascot, which still exists.
  rig.app().find_window("main")->destroy();
  ASSERT_TRUE(rig.window_system().wait_idle());
  EXPECT_EQ(rig.result("mascot", "voice_main_shown"), false);
}

TEST(VoiceDispatch, ArgumentErrorsCarryTheShellsTexts) {
  VoiceRig rig;
  struct Case {
    std::string label, command;
    nlohmann::json args;
    std::string error;
  };
  // A key left out and a value of the wrong type give different texts. An array payload has no
  // keys, so [true] is reported as a missing `enabled`. An explicit null is a wrong type for
  // `enabled`, whereas voice_open_main accepts it for `section`.
  const std::vector<Case> cases = {
      {"main", "voice_set_keep_alive", nlohmann::json::object(),
       "invalid args `enabled` for command `voice_set_keep_alive`: command voice_set_keep_alive missing required key "
       "enabled"},
      {"main",
       "voice_set_keep_alive",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `voice_set_keep_alive`: invalid type: string \"true\", expected a boolean"},
      {"main",
       "voice_set_keep_alive",
       {{"enabled", nullptr}},
       "invalid args `enabled` for command `voice_set_keep_alive`: invalid type: null, expected a boolean"},
      {"main",
       "voice_set_tray",
       {{"enabled", 1}},
       "invalid args `enabled` for command `voice_set_tray`: invalid type: integer `1`, expected a boolean"},
      {"main", "voice_set_tray", nlohmann::json::array({true}),
       "invalid args `enabled` for command `voice_set_tray`: command voice_set_tray missing required key enabled"},
      {"main",
       "voice_open_main",
       {{"section", 5}},
       "invalid args `section` for command `voice_open_main`: invalid type: integer `5`, expected a string"},
      {"main",
       "voice_set_shortcut",
       {{"accelerator", 5}},
       "invalid args `accelerator` for command `voice_set_shortcut`: invalid type: integer `5`, expected a string"},
      {"main",
       "voice_set_shortcut",
       {{"accelerator", {1}}},
       "invalid args `accelerator` for command `voice_set_shortcut`: invalid type: sequence, expected a string"},
      {"assistant",
       "voice_set_cancel_shortcut",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `voice_set_cancel_shortcut`: invalid type: string \"true\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(rig.result(c.label, c.command, c.args), c.error);
  }
  // No refused call may have touched the flag, not even the one that sent the string "true".
  EXPECT_FALSE(rig.state().keep_alive.load());

  // A bytes payload is refused even for `section` and `rects`, which a JSON call may leave out:
  // the error comes from the kind of payload and not from the missing key.
  for (const auto& [label, command, key] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"main", "voice_set_keep_alive", "enabled"},
           {"main", "voice_open_main", "section"},
           {"mascot", "voice_set_mascot_hit_rects", "rects"}}) {
    auto future = rig.page(label).invoke_bytes(command, {1, 2, 3});
    auto text = shell::wait_for(future, 10s);
    ASSERT_TRUE(text);
    auto reply = nlohmann::json::parse(*text);
    EXPECT_EQ(reply["error"], "invalid args `" + key + "` for command `" + command + "`: command " + command +
                                  " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
}

TEST(VoiceDispatch, KeepAliveDecidesWhatClosingMainDoes) {
  VoiceRig rig;
  // A command with nothing to return answers with JSON null, which compares equal to nullptr.
  EXPECT_EQ(rig.result("main", "voice_set_keep_alive", {{"enabled", true}}), nullptr);
  ASSERT_TRUE(rig.window_system().user_close("main"));
  // The close request is handled by the window system, so the state is read only once it has gone
  // idle.
  ASSERT_TRUE(rig.window_system().wait_idle());
  auto main_window = rig.window_system().window("main");
  // With keep-alive on, main must still exist after the close and merely be hidden; that is what
  // allows it to be shown again below.
  ASSERT_TRUE(main_window);
  EXPECT_FALSE(main_window->visible);

  // Brought back, then closed again with keep-alive off: the shell exits with 0.
  rig.app().find_window("main")->show();
  EXPECT_EQ(rig.result("main", "voice_set_keep_alive", {{"enabled", false}}), nullptr);
  ASSERT_TRUE(rig.window_system().user_close("main"));
  EXPECT_EQ(rig.runner().wait_exit(10s), 0);
}

// Keep-alive is left off here, so it is not what saves these windows. The assistant comes twice to
// show that a closed window can be shown and closed again.
TEST(VoiceDispatch, FloatingWindowsAreOnlyHidden) {
  VoiceRig rig;
  for (const char* label : {"mascot", "assistant", "assistant"}) {
    rig.app().find_window(label)->show();
    ASSERT_TRUE(rig.window_system().user_close(label));
    ASSERT_TRUE(rig.window_system().wait_idle());
    auto w = rig.window_system().window(label);
    ASSERT_TRUE(w) << label;
    EXPECT_FALSE(w->visible);
  }
}

// Keep-alive governs only what closing main does; an explicit quit goes past it.
TEST(VoiceDispatch, QuitExitsWithZeroEvenWithKeepAlive) {
  VoiceRig rig;
  EXPECT_EQ(rig.result("main", "voice_set_keep_alive", {{"enabled", true}}), nullptr);
  (void)rig.page("assistant").invoke("voice_quit", {{"unused", 1}});
  EXPECT_EQ(rig.runner().wait_exit(10s), 0);
}

TEST(VoiceDispatch, HideAssistantHidesAgainAndAgain) {
  VoiceRig rig;
  rig.app().find_window("assistant")->show();
  // The second round finds the window already hidden and must give the same answer, null, with no
  // error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.result("main", "voice_hide_assistant", {{"ignored", true}}), nullptr);
    ASSERT_TRUE(rig.window_system().wait_idle());
    EXPECT_FALSE(rig.window_system().window("assistant")->visible);
  }
}

TEST(VoiceDispatch, HideAssistantWithoutAnAssistantWindow) {
  RigOptions options;
  // Builds the shell without the mascot and the assistant, so both commands below have no window
  // to act on and must still answer null.
  options.floating_windows = false;
  VoiceRig rig(options);
  EXPECT_EQ(rig.result("main", "voice_hide_assistant"), nullptr);
  EXPECT_EQ(rig.result("main", "voice_show_assistant"), nullptr);
}

TEST(VoiceDispatch, OpenMainBringsMainForwardAndPassesTheSectionUntrimmed) {
  VoiceRig rig;
  rig.listen("main", kOpenSettings);
  rig.listen("mascot", kOpenSettings);                  // no target: gets it too
  rig.listen("assistant", kOpenSettings, "assistant");  // bound elsewhere: does not
  struct Case {
    nlohmann::json args;
    // The "tab" value expected in the event; empty when no event may be sent at all.
    std::optional<std::string> tab;
  };
  // White space only decides whether a section counts as given: null, "", ASCII blanks and Unicode
  // blanks send nothing. A section with other text goes out exactly as it came, so "  voice  "
  // keeps its blanks.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), std::nullopt},         {{{"section", nullptr}}, std::nullopt},
      {nlohmann::json::array({"voice"}), std::nullopt}, {{{"section", ""}}, std::nullopt},
      {{{"section", " \t\r\n"}}, std::nullopt},         {{{"section", "\u00A0\u3000"}}, std::nullopt},
      {{{"section", "  voice  "}}, "  voice  "},        {{{"section", "Ajustes"}, {"other", 1}}, "Ajustes"},
  };
  // Events expected so far over all rows. It grows only for rows with a tab, so it ends at 2.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Puts main back into the hidden, minimised, unfocused state before every row; otherwise the
    // first call would satisfy the checks for all later ones.
    ASSERT_TRUE(rig.window_system().modify_window("main", [](shell::HeadlessWindowState& w) {
      w.visible = false;
      w.minimized = true;
      w.focused = false;
    }));
    EXPECT_EQ(rig.result("mascot", "voice_open_main", c.args), nullptr);
    ASSERT_TRUE(rig.window_system().wait_idle());
    auto w = rig.window_system().window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);
    if (c.tab) {
      ++sent;
      // Waits for the event before back() is read, because back() on an empty list is undefined.
      ASSERT_TRUE(rig.wait_events("main", kOpenSettings, sent));
      EXPECT_EQ(rig.events("main", kOpenSettings).back(), (nlohmann::json{{"tab", *c.tab}}));
    }
    // Checked for rows without a tab as well: there the count must stay where it was, though main
    // still came forward.
    EXPECT_EQ(rig.events("main", kOpenSettings).size(), sent);
  }
  EXPECT_EQ(rig.events("mascot", kOpenSettings).size(), sent);
  EXPECT_TRUE(rig.events("assistant", kOpenSettings).empty());
}

}  // namespace
