// The talk shortcut's state table and the cancel shortcut's arming, deadline and disarms,
// with a shortcut service that can refuse.
#include <gtest/gtest.h>

#include <filesystem>

#include "voice/services.hpp"
#include "voice/voice_rig.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::RigOptions;
using test::VoiceRig;

namespace {

// Sends the talk and cancel shortcut commands from a page and compares the command's answer, the
// locked voice state and the shortcut service's record of grabs and calls. The talk tests turn on
// one slot that has to agree with what is grabbed. The cancel tests turn on a registered flag, a
// deadline and a generation number that rises with each attempt to register Escape. Disarms can
// finish on other threads, so most checks that Escape is free come after polling.
const std::string kActivate = "dornix:voice-activate";
const std::string kCancel = "dornix:voice-cancel";
const std::string kTaken = "voice_shortcut_taken";

shell::Accelerator acc(std::uint32_t mods, const char* code) { return {mods, code}; }
const shell::Accelerator kCtrlK = acc(shell::kModControl, "KeyK");
const shell::Accelerator kCtrlShiftK = acc(shell::kModControl | shell::kModShift, "KeyK");
const shell::Accelerator kEscape = acc(0, "Escape");

// Returns a copy, so the lock is free again on return. An empty slot and a broken lock both give
// nullopt; tests with a broken lock ask the service instead.
std::optional<voice::Shortcut> held(const VoiceRig& rig) {
  auto guard = rig.state().talk_shortcut.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

nlohmann::json set(const VoiceRig& rig, nlohmann::json accelerator) {
  nlohmann::json args = nlohmann::json::object();
  // A discarded JSON value stands for leaving the argument out altogether, while null is still
  // sent as null.
  if (!accelerator.is_discarded()) args["accelerator"] = accelerator;
  return rig.result("main", "voice_set_shortcut", args);
}

TEST(TalkShortcut, SetChangeAndClear) {
  VoiceRig rig;
  // Spaces around the parts and lower case are accepted; what is stored is the modifier bits and
  // the key code, here Control and Shift with "KeyK".
  EXPECT_EQ(set(rig, "  ctrl + shift + k  "), nullptr);
  EXPECT_EQ(held(rig), kCtrlShiftK);
  EXPECT_EQ(rig.shortcuts().grabs(), std::vector<shell::Accelerator>{kCtrlShiftK});

  // The same shortcut, however spelled, calls the service not at all.
  rig.shortcuts().clear_calls();
  // The text is parsed before it is compared, so another spelling of the held shortcut causes no
  // release and no new grab.
  EXPECT_EQ(set(rig, "Control+Shift+KeyK"), nullptr);
  EXPECT_TRUE(rig.shortcuts().calls().empty());

  // A change releases the old one first.
  EXPECT_EQ(set(rig, "k"), nullptr);
  // The order matters: the old shortcut is given up before the new one is tried, which is why a
  // refusal has to grab the old one again.
  EXPECT_EQ(rig.shortcuts().calls(), (std::vector<std::string>{"ungrab Control+Shift+KeyK", "grab KeyK"}));
  EXPECT_EQ(held(rig), acc(0, "KeyK"));

  // Every form of "no accelerator" clears.
  for (nlohmann::json blank : {nlohmann::json(""), nlohmann::json(" \t"), nlohmann::json("\u3000"),
                               nlohmann::json(nullptr), nlohmann::json(nlohmann::json::value_t::discarded)}) {
    SCOPED_TRACE(blank.dump());
    // Each blank form starts from a held Ctrl+K, so exactly one release is expected. The forms
    // include the wide space U+3000, null and a missing argument.
    ASSERT_EQ(set(rig, "Ctrl+K"), nullptr);
    rig.shortcuts().clear_calls();
    EXPECT_EQ(set(rig, blank), nullptr);
    EXPECT_EQ(held(rig), std::nullopt);
    EXPECT_EQ(rig.shortcuts().calls(), std::vector<std::string>{"ungrab Control+KeyK"});
    // Clearing when nothing is held calls nothing.
    rig.shortcuts().clear_calls();
    EXPECT_EQ(set(rig, blank), nullptr);
    EXPECT_TRUE(rig.shortcuts().calls().empty());
  }
}

TEST(TalkShortcut, InvalidTextsLeaveTheHeldShortcut) {
  VoiceRig rig;
  ASSERT_EQ(set(rig, "Ctrl+K"), nullptr);
  rig.shortcuts().clear_calls();
  // In turn: modifiers without a key, a key before its modifier, two keys, an empty part at the
  // end and at the start, a missing plus sign, and a key name that is not known.
  for (const char* text : {"Shift", "Ctrl+Shift", "K+Ctrl", "Ctrl+K+J", "Ctrl+", "+K", "Ctrl K", "Ctrl+Plus"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(set(rig, text), "voice_shortcut_invalid");
  }
  // A number fails while the arguments are read, before the shortcut code sees it. rfind with
  // position 0 tests only the start of the message, so its ending may vary.
  EXPECT_EQ(set(rig, 5).get<std::string>().rfind("invalid args `accelerator`", 0), 0u);
  EXPECT_TRUE(rig.shortcuts().calls().empty());
  EXPECT_EQ(held(rig), kCtrlK);
}

TEST(TalkShortcut, ARefusedChangeRegistersTheOldOneAgain) {
  VoiceRig rig;
  rig.listen("main", kActivate);
  ASSERT_EQ(set(rig, "Ctrl+K"), nullptr);
  // Ctrl+K is released first, Ctrl+Shift+K is then refused, and Ctrl+K is grabbed again, so the
  // caller sees an error but keeps the old shortcut.
  rig.shortcuts().refuse(kCtrlShiftK);
  EXPECT_EQ(set(rig, "Ctrl+Shift+K"), kTaken);
  EXPECT_EQ(held(rig), kCtrlK);
  // The old one still works.
  EXPECT_TRUE(rig.shortcuts().press(rig.app(), kCtrlK));
  EXPECT_TRUE(rig.shortcuts().release(rig.app(), kCtrlK));
  // Waits for both events, one for key-down and one for key-up, before their order is compared.
  ASSERT_TRUE(rig.wait_events("main", kActivate, 2));
  EXPECT_EQ(rig.events("main", kActivate),
            (std::vector<nlohmann::json>{{{"source", "shortcut"}, {"state", "pressed"}},
                                         {{"source", "shortcut"}, {"state", "released"}}}));

  // When the old one cannot come back either, the slot is empty.
  rig.shortcuts().refuse(kCtrlK);
  // Now both grabs fail after the release, so a failed change can cost the held shortcut. The
  // state must then say empty instead of naming a shortcut that is no longer grabbed.
  EXPECT_EQ(set(rig, "Ctrl+Shift+K"), kTaken);
  EXPECT_EQ(held(rig), std::nullopt);
  EXPECT_TRUE(rig.shortcuts().grabs().empty());

  // And from empty, a refusal leaves it empty.
  EXPECT_EQ(set(rig, "Ctrl+Shift+K"), kTaken);
  EXPECT_EQ(held(rig), std::nullopt);
}

TEST(TalkShortcut, ABrokenLockAnswersTakenAndChangesNothing) {
  VoiceRig rig;
  ASSERT_EQ(set(rig, "Ctrl+K"), nullptr);
  rig.state().talk_shortcut.mark_broken();
  rig.shortcuts().clear_calls();
  EXPECT_EQ(set(rig, "Ctrl+J"), kTaken);
  // Clearing needs the lock too, so even the empty text, which otherwise succeeds, answers that
  // the shortcut is taken.
  EXPECT_EQ(set(rig, ""), kTaken);
  EXPECT_EQ(set(rig, "Ctrl+"), "voice_shortcut_invalid");  // refused before the lock
  EXPECT_TRUE(rig.shortcuts().calls().empty());
  // Asks the service, since held() gives nullopt for a broken lock whatever is grabbed.
  EXPECT_TRUE(rig.shortcuts().grabbed(kCtrlK));
}

TEST(TalkShortcut, UnderWaylandEveryAcceleratorIsUnsupported) {
  RigOptions options;
  options.wayland = true;
  VoiceRig rig(options);
  EXPECT_EQ(set(rig, "Ctrl+K"), "voice_shortcut_unsupported");
  // The platform is checked before the text is parsed: elsewhere this text is answered as invalid.
  EXPECT_EQ(set(rig, "Ctrl+"), "voice_shortcut_unsupported");
  // Clearing still succeeds, as nothing can be held here.
  EXPECT_EQ(set(rig, ""), nullptr);
  EXPECT_TRUE(rig.shortcuts().calls().empty());
}

TEST(TalkShortcut, QuickCallsEachGetTheirAnswer) {
  VoiceRig rig;
  // invoke does not wait for the answer, so the second call can start while the first is running.
  // Either may win, but one grab must remain and the slot must name it.
  auto a = rig.page("main").invoke("voice_set_shortcut", {{"accelerator", "Ctrl+K"}});
  auto b = rig.page("main").invoke("voice_set_shortcut", {{"accelerator", "Ctrl+J"}});
  EXPECT_TRUE(shell::wait_for(a, 10s));
  EXPECT_TRUE(shell::wait_for(b, 10s));
  ASSERT_EQ(rig.shortcuts().grabs().size(), 1u);
  EXPECT_EQ(held(rig), rig.shortcuts().grabs()[0]);
}

// ---------------------------------------------------------------------------------------

std::size_t thread_count() {
  std::size_t n = 0;
  // Linux lists one directory per thread of the process here, so the number of entries is the
  // number of live threads.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

nlohmann::json arm(const VoiceRig& rig, bool on) {
  return rig.result("assistant", "voice_set_cancel_shortcut", {{"enabled", on}});
}

TEST(CancelShortcut, ArmRearmAndDisarm) {
  VoiceRig rig;
  EXPECT_EQ(arm(rig, true), nullptr);
  auto s = rig.cancel_state();
  EXPECT_TRUE(s.registered);
  EXPECT_EQ(s.generation, 1u);
  ASSERT_TRUE(s.deadline);
  const auto first = *s.deadline;
  EXPECT_TRUE(rig.shortcuts().grabbed(kEscape));

  // Arming again only moves the deadline.
  rig.shortcuts().clear_calls();
  // Gives the clock time to move on, since the new deadline has to be strictly later than the
  // first.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(arm(rig, true), nullptr);
  s = rig.cancel_state();
  EXPECT_EQ(s.generation, 1u);
  EXPECT_GT(*s.deadline, first);
  EXPECT_TRUE(rig.shortcuts().calls().empty());

  EXPECT_EQ(arm(rig, false), nullptr);
  s = rig.cancel_state();
  EXPECT_FALSE(s.registered);
  EXPECT_FALSE(s.deadline);
  // Disarming does not touch the generation. It goes 1 on the first arming, stays 1 through the
  // second arming and the disarm, and becomes 2 on the next registration.
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(rig.shortcuts().grabbed(kEscape));

  // Disarming while disarmed calls nothing.
  rig.shortcuts().clear_calls();
  EXPECT_EQ(arm(rig, false), nullptr);
  EXPECT_TRUE(rig.shortcuts().calls().empty());

  EXPECT_EQ(arm(rig, true), nullptr);
  EXPECT_EQ(rig.cancel_state().generation, 2u);
}

TEST(CancelShortcut, ARefusedEscapeRaisesTheGeneration) {
  VoiceRig rig;
  rig.shortcuts().refuse(kEscape);
  EXPECT_EQ(arm(rig, true), "voice_cancel_shortcut_failed");
  auto s = rig.cancel_state();
  EXPECT_FALSE(s.registered);
  EXPECT_FALSE(s.deadline);
  // The number counts attempts, not successes: the refused grab takes it to 1 and the successful
  // one below to 2.
  EXPECT_EQ(s.generation, 1u);
  rig.shortcuts().refuse(kEscape, false);
  EXPECT_EQ(arm(rig, true), nullptr);
  EXPECT_EQ(rig.cancel_state().generation, 2u);
}

TEST(CancelShortcut, TheDeadlineDisarmsAfterTheLatestArming) {
  RigOptions options;
  options.cancel_lifetime = 1500ms;
  VoiceRig rig(options);
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(arm(rig, true), nullptr);
  // Read before the second arming, so the time measured from here is never shorter than the
  // lifetime really granted.
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(arm(rig, true), nullptr);  // moves the deadline, no new registration
  // True only if both armings fit into one lifetime. On a very slow machine the first deadline
  // could pass in between, the second arming would register anew, and the generation would be 2.
  const bool in_time = std::chrono::steady_clock::now() - first < options.cancel_lifetime;
  ASSERT_TRUE(test::wait_until([&] { return !rig.cancel_state().registered; }, 20s));
  // Never before the lifetime has run from the latest arming.
  EXPECT_GE(std::chrono::steady_clock::now() - second, options.cancel_lifetime);
  EXPECT_FALSE(rig.shortcuts().grabbed(kEscape));
  if (in_time) EXPECT_EQ(rig.cancel_state().generation, 1u);
}

TEST(CancelShortcut, AStaleDeadlineThreadLeavesANewerArmingAlone) {
  RigOptions options;
  options.cancel_lifetime = 500ms;
  VoiceRig rig(options);
  EXPECT_EQ(arm(rig, true), nullptr);
  EXPECT_EQ(arm(rig, false), nullptr);
  // Puts the second arming at about 250 ms. The check then falls at about 600 ms, after the first
  // thread's 500 ms and before the second deadline at 750 ms.
  std::this_thread::sleep_for(250ms);
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(arm(rig, true), nullptr);  // generation 2, deadline ~750 ms
  // The first thread wakes at ~500 ms and must not touch generation 2.
  std::this_thread::sleep_for(350ms);
  // Checked only while the second lifetime is still running; on a slow machine its own deadline
  // may already have disarmed it.
  if (std::chrono::steady_clock::now() - second < 500ms) EXPECT_TRUE(rig.cancel_state().registered);
  ASSERT_TRUE(test::wait_until([&] { return !rig.cancel_state().registered; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - second, 500ms);
}

TEST(CancelShortcut, EscapeReachesTheAssistantOnlyAndDisarms) {
  VoiceRig rig;
  rig.listen("assistant", kCancel);
  // Main listens as well, so its empty list further down shows that the event was aimed at one
  // window and not merely unheard.
  rig.listen("main", kCancel, "main");
  ASSERT_EQ(arm(rig, true), nullptr);
  EXPECT_TRUE(rig.shortcuts().release(rig.app(), kEscape));  // a key-up does nothing
  EXPECT_TRUE(rig.shortcuts().press(rig.app(), kEscape));
  ASSERT_TRUE(rig.wait_events("assistant", kCancel, 1));
  EXPECT_EQ(rig.events("assistant", kCancel)[0], nlohmann::json::object());
  // The release of Escape may come after the event has been delivered, so it is polled for.
  ASSERT_TRUE(test::wait_until([&] { return !rig.shortcuts().grabbed(kEscape); }));
  auto s = rig.cancel_state();
  EXPECT_FALSE(s.registered);
  EXPECT_FALSE(s.deadline);
  EXPECT_EQ(s.generation, 1u);
  // Lets any stray delivery land before the counts are taken.
  ASSERT_TRUE(rig.window_system().wait_idle());
  EXPECT_EQ(rig.events("assistant", kCancel).size(), 1u);
  EXPECT_TRUE(rig.events("main", kCancel).empty());
  EXPECT_FALSE(rig.shortcuts().press(rig.app(), kEscape));  // no longer captured
}

TEST(CancelShortcut, EveryDisarmingPathReleasesEscape) {
  VoiceRig rig;
  const std::vector<std::pair<std::string, std::function<void()>>> paths = {
      {"hide-assistant", [&] { EXPECT_EQ(rig.result("mascot", "voice_hide_assistant"), nullptr); }},
      {"close request", [&] { ASSERT_TRUE(rig.window_system().user_close("assistant")); }},
      {"page load", [&] { ASSERT_TRUE(rig.window_system().load_page("assistant", "http://127.0.0.1:9/#/assistant")); }},
  };
  for (const auto& [name, disarm] : paths) {
    SCOPED_TRACE(name);
    // Armed afresh for each path, so the release seen below must come from that path.
    ASSERT_EQ(arm(rig, true), nullptr);
    disarm();
    ASSERT_TRUE(test::wait_until([&] { return !rig.cancel_state().registered; }));
    EXPECT_FALSE(rig.shortcuts().grabbed(kEscape));
    EXPECT_FALSE(rig.cancel_state().deadline);
  }
  // The destruction of the assistant, last.
  ASSERT_EQ(arm(rig, true), nullptr);
  // No path can follow this one, because arm() sends its command from the assistant's page.
  rig.app().find_window("assistant")->destroy();
  ASSERT_TRUE(test::wait_until([&] { return !rig.cancel_state().registered; }));
  EXPECT_FALSE(rig.shortcuts().grabbed(kEscape));
}

TEST(CancelShortcut, QuitDisarmsBeforeItExits) {
  VoiceRig rig;
  ASSERT_EQ(arm(rig, true), nullptr);
  (void)rig.page("main").invoke("voice_quit", {});
  // The command's own result is ignored, as the app ends. The state is read once the exit is
  // complete, so the disarm must have finished by then without polling.
  EXPECT_EQ(rig.runner().wait_exit(10s), 0);
  EXPECT_FALSE(rig.cancel_state().registered);
  EXPECT_FALSE(rig.shortcuts().grabbed(kEscape));
}

TEST(CancelShortcut, ABrokenLockFailsArmingAndKeepsEscape) {
  VoiceRig rig;
  rig.listen("assistant", kCancel);
  ASSERT_EQ(arm(rig, true), nullptr);
  rig.state().cancel_shortcut.mark_broken();
  EXPECT_EQ(arm(rig, true), "voice_cancel_shortcut_failed");
  // Disarming and hiding report success although neither can read the state, so Escape stays
  // grabbed until the end of the test.
  EXPECT_EQ(arm(rig, false), nullptr);
  EXPECT_EQ(rig.result("main", "voice_hide_assistant"), nullptr);
  EXPECT_TRUE(rig.shortcuts().grabbed(kEscape));
  EXPECT_TRUE(rig.shortcuts().press(rig.app(), kEscape));
  ASSERT_TRUE(rig.wait_events("assistant", kCancel, 1));
  // The key press also tries to disarm; this gives that attempt time to run before Escape is
  // checked once more.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.shortcuts().grabbed(kEscape));
}

TEST(CancelShortcut, WaylandIgnoresBoth) {
  RigOptions options;
  options.wayland = true;
  VoiceRig rig(options);
  EXPECT_EQ(arm(rig, true), nullptr);
  EXPECT_EQ(arm(rig, false), nullptr);
  EXPECT_TRUE(rig.shortcuts().calls().empty());
  // Still 0, so arming was skipped altogether: a refused grab would have raised it to 1.
  EXPECT_EQ(rig.cancel_state().generation, 0u);
}

// Arming and disarming from many threads at once: whatever the interleaving, Escape is
// grabbed exactly when `registered` says so, and every deadline thread ends.
TEST(CancelShortcut, RacingArmsAndDisarmsStayConsistent) {
  RigOptions options;
  // Short enough for deadlines to run out while the threads are still arming, which adds the
  // deadline threads to the race.
  options.cancel_lifetime = 30ms;
  VoiceRig rig(options);
  // The threads of a quiet process, once the worker pool and one arming's threads have come
  // and gone.
  ASSERT_EQ(arm(rig, true), nullptr);
  ASSERT_EQ(arm(rig, false), nullptr);
  // Ten times the 30 ms lifetime, so the deadline thread of the arming above has ended before the
  // threads are counted.
  std::this_thread::sleep_for(300ms);
  const std::size_t quiet = thread_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Each thread disarms in 5 of its 15 turns and arms in the other 10. Adding t shifts the
        // pattern, so neighbouring threads do not disarm on the same turn.
        if ((i + t) % 3 == 0) {
          voice::disarm_cancel_shortcut(rig.app());
        } else {
          (void)arm(rig, true);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the join no new arming can come, so even if the last call was an arming, its deadline
  // must clear the state.
  ASSERT_TRUE(test::wait_until([&] { return !rig.cancel_state().registered; }, 10s));
  EXPECT_FALSE(rig.shortcuts().grabbed(kEscape));
  EXPECT_FALSE(rig.cancel_state().deadline);
  // No deadline or disarm thread is left behind.
  EXPECT_TRUE(test::wait_until([&] { return thread_count() <= quiet; }, 10s))
      << thread_count() << " threads, " << quiet << " before";
}

// A key-down of Escape, the page hiding the assistant and the window's close request, all at
// once: one of the disarms releases Escape, the others find nothing to do.
TEST(CancelShortcut, DisarmsAtOnceReleaseEscapeOnce) {
  VoiceRig rig;
  rig.listen("assistant", kCancel);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(arm(rig, true), nullptr);
    // Drops the grab made by the arming, so the record compared below holds only what the disarms
    // did.
    rig.shortcuts().clear_calls();
    auto hide = rig.page("mascot").invoke("voice_hide_assistant", {});
    (void)rig.shortcuts().press(rig.app(), kEscape);  // false when the hide came first
    // The close hides the assistant without destroying it, so the next round can arm from its page
    // again.
    ASSERT_TRUE(rig.window_system().user_close("assistant"));
    EXPECT_TRUE(shell::wait_for(hide, 10s));
    ASSERT_TRUE(test::wait_until([&] { return !rig.cancel_state().registered; }));
    std::this_thread::sleep_for(200ms);  // the slower disarm threads run too
    // A second entry would mean that two disarms both found Escape registered, so checking and
    // clearing the flag must happen under one hold of the lock.
    EXPECT_EQ(rig.shortcuts().calls(), std::vector<std::string>{"ungrab Escape"});
    EXPECT_FALSE(rig.shortcuts().grabbed(kEscape));
  }
}

}  // namespace
