// Second launches, the assistant-ready hand-over with its delayed "cli" activation, and the
// window-event rules, on the headless window system.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "shell/services/global_shortcuts.hpp"
#include "support/app_harness.hpp"
#include "support/headless_waits.hpp"
#include "voice/services.hpp"
#include "voice/state.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::AppHarness;
using test::HarnessOptions;
using test::wait_deliveries;

namespace {

// Drives a headless app through second launches, assistant loads, window closes and destructions,
// then checks window state, the shared voice state and the events that reached the main page.
// Fixture tests call start() first, except the one that needs the voice state to be absent and
// builds its own harness. Launches and loads run on the main thread and are waited for, while a
// delayed activation or a disarm can finish later, so the tests poll for those.
const std::string kActivate(voice::kVoiceActivateEvent);

// The shell without the setup step: the voice state is registered by the test.
class VoiceApp : public testing::Test {
 protected:
  // The other helpers go through h_, which is null until this has run. pending_cli seeds the voice
  // state as a flagged first launch would.
  void start(bool pending_cli = false) {
    HarnessOptions options;
    options.run_setup = false;
    // "Mascot" differs from "mascot" only in case. With "other" it stands for the windows that the
    // floating-window close rule must not match.
    options.windows = {shell::external_window("main", "http://127.0.0.1:9/"),
                       shell::external_window("mascot", "http://127.0.0.1:9/#/mascot"),
                       shell::external_window("assistant", "http://127.0.0.1:9/#/assistant"),
                       shell::external_window("Mascot", "http://127.0.0.1:9/#/x"),
                       shell::external_window("other", "http://127.0.0.1:9/#/y")};
    h_ = std::make_unique<AppHarness>(options);
    ASSERT_TRUE(h_->ready());
    ASSERT_TRUE(app().manage<voice::VoiceState>(h_->data_dir(), pending_cli));
    // The entry point registers the global-shortcut service; a disarm that finds Escape
    // registered releases it there.
    ASSERT_TRUE(app().manage<shell::GlobalShortcuts>(std::unique_ptr<shell::ShortcutDriver>{}));
    // Listening starts before the test acts, so activations() also sees an event that is sent too
    // early.
    ASSERT_TRUE(h_->window_system().page("main").listen(kActivate, 1));
  }
  shell::AppHandle app() const { return h_->app(); }
  voice::VoiceState& state() const { return app().state<voice::VoiceState>(); }
  shell::HeadlessWindowSystem& window_system() const { return h_->window_system(); }

  void second_launch(std::vector<std::string> args) {
    auto a = app();
    // The closure holds its own copies of the handle and the arguments. Waiting for the call and
    // then for idle lets the window changes land before the test reads them, but it does not wait
    // out a delayed activation.
    ASSERT_TRUE(a.run_on_main_and_wait([a, args] { dornix::app::on_second_instance(a, args, "/somewhere"); }));
    ASSERT_TRUE(window_system().wait_idle());
  }
  void assistant_loaded() {
    auto a = app();
    ASSERT_TRUE(a.run_on_main_and_wait([a] { voice::mark_assistant_ready(a); }));
  }
  std::vector<shell::Delivery> activations() const {
    std::vector<shell::Delivery> out;
    for (auto& d : window_system().page("main").deliveries())
      if (d.event == kActivate) out.push_back(d);
    return out;
  }
  // A lock that cannot be taken reads as false too, so a false result alone does not tell a broken
  // lock from an empty one.
  bool pending() const {
    auto guard = state().activation.lock();
    return guard && (*guard)->pending_cli;
  }
  // All three values are the opposite of what an unflagged launch must produce, so a later pass
  // cannot come from the starting state.
  void hide_and_minimize_main() {
    ASSERT_TRUE(window_system().modify_window("main", [](shell::HeadlessWindowState& w) {
      w.visible = false;
      w.minimized = true;
      w.focused = false;
    }));
  }

  std::unique_ptr<AppHarness> h_;
};

TEST_F(VoiceApp, ASecondLaunchWithoutTheFlagBringsMainForward) {
  start();
  // Near misses of the flag: other letter case, an attached value, a single dash. In the last case
  // the flag stands in the first position, which holds the program path and does not count as an
  // argument.
  const std::vector<std::vector<std::string>> unflagged = {
      {"/usr/bin/dornix"},
      {"/usr/bin/dornix", "--Assistant"},
      {"/usr/bin/dornix", "--assistant=1"},
      {"/usr/bin/dornix", "-assistant"},
      {"--assistant"},
  };
  for (const auto& args : unflagged) {
    SCOPED_TRACE(args.back());
    // Hidden again in each round, otherwise later cases would pass on the window state left by the
    // first.
    hide_and_minimize_main();
    second_launch(args);
    auto main_window = window_system().window("main");
    ASSERT_TRUE(main_window);
    EXPECT_TRUE(main_window->visible);
    EXPECT_FALSE(main_window->minimized);
    EXPECT_TRUE(main_window->focused);
    EXPECT_FALSE(pending());
  }
  EXPECT_TRUE(activations().empty());
}

TEST_F(VoiceApp, AFlaggedSecondLaunchWaitsForTheAssistantThenActivatesAtOnce) {
  start();
  hide_and_minimize_main();
  // The spaces around the flag are deliberate: the argument is trimmed before it is compared.
  second_launch({"/usr/bin/dornix", " --assistant "});
  EXPECT_TRUE(pending());
  EXPECT_TRUE(activations().empty());
  EXPECT_FALSE(window_system().window("main")->visible);  // a flagged launch never shows main

  assistant_loaded();
  // The pending mark is taken while the load is being handled, before the event itself has gone
  // out.
  EXPECT_FALSE(pending());
  ASSERT_TRUE(wait_deliveries(window_system().page("main"), 1, 5s));
  // Once ready, a flagged launch activates at once.
  second_launch({"/usr/bin/dornix", "--asistente"});
  // "--asistente" is accepted as the flag as well. The limit of 1 s is shorter than the 1200 ms
  // hand-over delay, so a launch that went through the delay again would fail here.
  ASSERT_TRUE(wait_deliveries(window_system().page("main"), 2, 1s));
  auto seen = activations();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& d : seen) EXPECT_EQ(d.payload, (nlohmann::json{{"source", "cli"}}));
  EXPECT_FALSE(pending());
  EXPECT_FALSE(window_system().window("main")->visible);
}

TEST_F(VoiceApp, PendingActivationsCollapseIntoOneDelayedEvent) {
  start(/*pending_cli=*/true);  // a flagged first launch
  // With the mark already set by start(), these make four requests that share one boolean, hence
  // one event.
  for (int i = 0; i < 3; ++i) second_launch({"/usr/bin/dornix", "--assistant"});
  EXPECT_TRUE(activations().empty());

  // Read before the load is reported, so the span measured below can only be longer than the real
  // delay and a correct delay never fails the check.
  const auto loaded = std::chrono::steady_clock::now();
  assistant_loaded();
  // 900 ms leaves 300 ms of slack before the 1200 ms delay ends, for a slow machine.
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(window_system().wait_idle());
  EXPECT_TRUE(activations().empty()) << "sent before the delay";
  ASSERT_TRUE(wait_deliveries(window_system().page("main"), 1, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - loaded, std::chrono::milliseconds(1200));
  // Another finished load sends nothing more.
  assistant_loaded();
  // Longer than the 1200 ms delay, so a second event started by the repeated load would have
  // arrived by now.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(window_system().wait_idle());
  auto seen = activations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, (nlohmann::json{{"source", "cli"}}));
}

TEST_F(VoiceApp, ABrokenActivationLockChangesNothing) {
  start();
  // From here on neither the launch nor the load can read or set the pending mark. The launch
  // still counts as flagged, so main must stay hidden as well.
  state().activation.mark_broken();
  hide_and_minimize_main();
  second_launch({"/usr/bin/dornix", "--assistant"});
  assistant_loaded();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(window_system().wait_idle());
  EXPECT_TRUE(activations().empty());
  EXPECT_FALSE(window_system().window("main")->visible);
}

TEST_F(VoiceApp, ASecondLaunchBeforeTheVoiceStateExistsIsDropped) {
  HarnessOptions options;
  options.run_setup = false;
  // A separate harness, because start() would register the very state that has to be absent.
  AppHarness h(options);
  ASSERT_TRUE(h.ready());
  auto a = h.app();
  ASSERT_TRUE(a.run_on_main_and_wait([a] {
    dornix::app::handle_second_instance(a, {"/usr/bin/dornix", "--assistant"});
  }));
  EXPECT_TRUE(h.window_system().wait_idle());
  // The main loop must survive a launch that finds no voice state, not just return from the call.
  EXPECT_FALSE(h.window_system().ended());
}

// ---------------------------------------------------------------------------------------

TEST_F(VoiceApp, ClosingMainQuitsUnlessKeepAliveIsOn) {
  start();
  // With keep-alive on, the close is turned into a hide: the window is still found afterwards and
  // can be shown again.
  state().keep_alive = true;
  ASSERT_TRUE(window_system().user_close("main"));
  ASSERT_TRUE(window_system().wait_idle());
  auto main_window = window_system().window("main");
  ASSERT_TRUE(main_window);
  EXPECT_FALSE(main_window->visible);
  EXPECT_FALSE(window_system().ended());

  voice::show_main_window(app());
  ASSERT_TRUE(window_system().wait_idle());
  EXPECT_TRUE(window_system().window("main")->visible);

  state().keep_alive = false;
  ASSERT_TRUE(window_system().user_close("main"));
  EXPECT_EQ(h_->runner().wait_exit(5s), 0);
  bool asked_with_zero = false;
  // Looks for an exit request that carried code 0, which the final exit code alone would not
  // prove.
  for (const auto& seen : h_->runner().run_events())
    if (seen.kind == shell::RunEvent::Kind::ExitRequested && seen.code == 0) asked_with_zero = true;
  EXPECT_TRUE(asked_with_zero);
}

TEST_F(VoiceApp, FloatingWindowsAreOnlyHiddenAndOtherWindowsClose) {
  start();
  // An hour ahead, so no deadline can pass during the test and a cleared one must come from the
  // close.
  const auto deadline = std::chrono::steady_clock::now() + 1h;
  const struct {
    const char* label;
    bool kept;
    bool disarms;
  } cases[] = {
      {"mascot", true, false},   {"assistant", true, true},
      {"assistant", true, true},  // each repeated close is vetoed again
      {"Mascot", false, false},  {"other", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      // Armed by hand, without a real grab. The inner block gives the lock back before the close,
      // whose disarm needs the same lock.
      auto guard = state().cancel_shortcut.lock();
      ASSERT_TRUE(guard);
      (*guard)->deadline = deadline;
      (*guard)->registered = true;
    }
    // The first close of the assistant left it hidden, so without this the repeated case would
    // pass without a second hide.
    ASSERT_TRUE(window_system().modify_window(c.label, [](shell::HeadlessWindowState& w) { w.visible = true; }));
    ASSERT_TRUE(window_system().user_close(c.label));
    ASSERT_TRUE(window_system().wait_idle());
    auto w = window_system().window(c.label);
    if (c.kept) {
      ASSERT_TRUE(w);
      EXPECT_FALSE(w->visible);
    } else {
      EXPECT_FALSE(w);
    }
    // Both fields must be cleared, and a lock that cannot be taken counts as not disarmed.
    auto disarmed = [&] {
      auto guard = state().cancel_shortcut.lock();
      return guard && !(*guard)->deadline.has_value() && !(*guard)->registered;
    };
    if (c.disarms) {
      EXPECT_TRUE(test::wait_until(disarmed, 5s));
    } else {
      // That nothing happens can only be seen by waiting: a wrong disarm gets 100 ms to show up.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(disarmed());
    }
  }
  EXPECT_FALSE(window_system().ended());
}

TEST_F(VoiceApp, TheAssistantsDestructionDisarmsTheCancelShortcut) {
  start();
  {
    auto guard = state().cancel_shortcut.lock();
    ASSERT_TRUE(guard);
    (*guard)->deadline = std::chrono::steady_clock::now() + 1h;
    (*guard)->registered = true;
  }
  // Destroying the mascot leaves the arming alone.
  ASSERT_TRUE(app().find_window("mascot")->destroy());
  ASSERT_TRUE(window_system().wait_idle());
  std::this_thread::sleep_for(100ms);
  {
    auto guard = state().cancel_shortcut.lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)->deadline.has_value());
  }
  // The window is removed outright here, so the disarm has to follow from its destruction and not
  // from a vetoed close.
  ASSERT_TRUE(app().find_window("assistant")->destroy());
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto guard = state().cancel_shortcut.lock();
        return guard && !(*guard)->deadline.has_value();
      },
      5s));
  EXPECT_FALSE(window_system().ended());
}

TEST(FloatingWindowUrl, IsTheLoopbackOriginWithTheLabelAsRoute) {
  // The port is written out even when it is 0, and left out only for 80, the default port of http.
  EXPECT_EQ(voice::floating_window_url(8123, "mascot"), "http://127.0.0.1:8123/#/mascot");
  EXPECT_EQ(voice::floating_window_url(0, "assistant"), "http://127.0.0.1:0/#/assistant");
  EXPECT_EQ(voice::floating_window_url(65535, "assistant"), "http://127.0.0.1:65535/#/assistant");
  EXPECT_EQ(voice::floating_window_url(80, "mascot"), "http://127.0.0.1/#/mascot");
}

}  // namespace
