// The shell's main thread, window creation, the ready sequence, exit flow and the async
// runtime, driven on the headless window system from the test's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "context/assets_data.hpp"
#include "shell/core/app.hpp"
#include "shell/headless/headless.hpp"
#include "support/fixtures.hpp"
#include "support/headless_app.hpp"
#include "support/placeholder_plugin.hpp"

using namespace dornix::shell;
using namespace std::chrono_literals;

namespace {

using dornix::test::HeadlessApp;
using dornix::test::PlaceholderPlugin;
using Configure = HeadlessApp::Configure;

// Pass expect_ready as false when setup is meant to fail, since the ready event then never comes.
HeadlessApp start(AppContext context, const Configure& configure = {}, RunEventHandler handler = {},
                  bool expect_ready = true) {
  HeadlessApp r(std::move(context), configure, std::move(handler));
  if (expect_ready) {
    EXPECT_TRUE(r.wait_ready());
  }
  return r;
}

std::vector<WindowSpec> one_window(const std::string& label = "main") {
  return {external_window(label, "http://127.0.0.1:9/")};
}

// Throws instead of returning an empty result, so a missing window fails the test at once with its
// label rather than through a bad dereference later.
Window must_find(const AppHandle& app, const std::string& label) {
  auto w = app.find_window(label);
  if (!w) throw std::runtime_error("no window " + label);
  return *w;
}

// ---------------------------------------------------------------------------------------

TEST(ShellMainThread, PostedTasksAndWindowCommandsRunInOrder) {
  auto r = start(test_context(one_window()));
  AppHandle app = r.app();
  Window main = must_find(app, "main");

  // Shared with the tasks, so the vector stays alive even if an ASSERT leaves the test while some
  // are still queued.
  auto order = std::make_shared<std::vector<int>>();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(app.run_on_main([order, i] { order->push_back(i); }));
  for (std::int32_t i = 1; i <= 100; ++i) ASSERT_TRUE(main.set_position({i, -i}));
  ASSERT_TRUE(main.hide());
  ASSERT_TRUE(main.show());
  ASSERT_TRUE(main.hide());

  // Goes to the back of the same queue, so by the time it runs the 200 earlier posts have run. It
  // returns a copy, which this thread can read without a lock.
  auto seen = app.run_on_main_and_wait([order] { return *order; });
  ASSERT_TRUE(seen);
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(*seen, expected);

  auto pos = main.outer_position();
  ASSERT_TRUE(pos) << pos.error();
  // The last of the 100 moves decides the position, and the last of hide, show, hide decides
  // visibility. Either check fails if commands are reordered.
  EXPECT_EQ(*pos, (PhysicalPosition{100, -100}));
  auto visible = main.is_visible();
  ASSERT_TRUE(visible);
  EXPECT_FALSE(*visible);
  EXPECT_FALSE(app.is_main_thread());
}

TEST(ShellMainThread, OnTheMainThreadCommandsAndQueriesRunInPlace) {
  auto r = start(test_context(one_window()));
  AppHandle app = r.app();
  Window main = must_find(app, "main");

  // Starting values are the opposite of what is expected, so a step that doesn't happen is
  // noticed.
  struct Seen {
    bool on_main = false, visible_after_hide = true, nested_ran = false;
    std::optional<PhysicalSize> size;
  };
  auto seen = app.run_on_main_and_wait([&] {
    Seen s;
    s.on_main = app.is_main_thread();
    main.hide();
    // An error counts as visible through value_or(true), so a failed query can't pass for a hidden
    // window.
    s.visible_after_hide = main.is_visible().value_or(true);  // no loop turn in between
    main.set_size({321, 123});
    if (auto size = main.inner_size()) s.size = *size;
    // Already on the main thread, the call has to run its function directly. Queueing it and
    // waiting would block the one thread that could run it.
    s.nested_ran = app.run_on_main_and_wait([] { return 7; }) == 7;  // no deadlock
    return s;
  });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->on_main);
  EXPECT_FALSE(seen->visible_after_hide);
  EXPECT_EQ(seen->size, (PhysicalSize{321, 123}));
  EXPECT_TRUE(seen->nested_ran);
}

TEST(ShellMainThread, AfterTheLoopEndedPostsAreRefusedAndQueriesFail) {
  auto r = start(test_context(one_window()));
  AppHandle app = r.app();
  Window main = must_find(app, "main");
  // The exit is only requested here. Waiting for the exit code on the next line makes sure the
  // loop has ended before the refusals are checked.
  ASSERT_TRUE(app.exit_app(0));
  ASSERT_EQ(r.runner().wait_exit(), 0);

  EXPECT_FALSE(app.run_on_main([] {}));
  EXPECT_FALSE(app.run_on_main_and_wait([] { return 1; }).has_value());
  EXPECT_FALSE(app.run_on_main_and_wait([] {}));
  EXPECT_FALSE(main.show());
  EXPECT_FALSE(main.set_position({1, 1}));
  auto visible = main.is_visible();
  ASSERT_FALSE(visible);
  // A query reports why it failed, so a caller can tell an ended loop from a destroyed window,
  // whose error is "the window is gone".
  EXPECT_EQ(visible.error(), "the event loop no longer answers");
  EXPECT_FALSE(main.primary_monitor());
  EXPECT_FALSE(app.exit_app(1));
  EXPECT_FALSE(app.create_window(WindowBuilder("late", WindowUrl::external("http://127.0.0.1:1/"))));
}

TEST(ShellMainThread, AQueryQueuedWhenTheLoopEndsFailsInsteadOfHanging) {
  auto r = start(test_context(one_window()));
  AppHandle app = r.app();
  Window main = must_find(app, "main");
  HeadlessWindowSystem* window_system = &r.window_system();
  // The main thread is busy while the query is queued, then the loop ends under it.
  ASSERT_TRUE(app.run_on_main([window_system] {
    std::this_thread::sleep_for(100ms);
    window_system->quit(5);
  }));
  auto visible = main.is_visible();
  EXPECT_FALSE(visible);
  EXPECT_EQ(r.runner().wait_exit(), 5);
}

TEST(ShellMainThread, QueriesOfAWindowThatIsGoneFail) {
  auto r = start(
      test_context({external_window("main", "http://127.0.0.1:9/"), external_window("other", "http://127.0.0.1:9/")}));
  Window other = must_find(r.app(), "other");
  // The handle outlives its window on purpose: later calls through it must return an error while
  // the loop itself keeps running.
  ASSERT_TRUE(other.destroy());
  // Waits until the destruction has been carried out, because the look-up below must no longer
  // find the window.
  ASSERT_TRUE(r.window_system().wait_idle());
  EXPECT_FALSE(r.app().find_window("other"));
  auto visible = other.is_visible();
  ASSERT_FALSE(visible);
  EXPECT_EQ(visible.error(), "the window is gone");
  EXPECT_FALSE(other.show());
}

namespace {

// Calls `call` on this thread while the headless loop runs on another, with one window that
// the loop made.
void call_beside_the_loop(const std::function<void(HeadlessWindowSystem&, NativeWindow&)>& call) {
  // Both objects outlive the thread, which uses them by reference and is joined before the
  // function ends.
  HeadlessWindowSystem window_system;
  std::unique_ptr<NativeWindow> window;
  std::promise<void> made;
  std::thread loop([&] {
    window_system.run([&] {
      NativeWindowConfig config;
      config.spec.label = "beside";
      // The window has to be made inside the loop's own thread, since creating it elsewhere is one
      // of the calls that stop the process.
      window = std::move(window_system.create_window(std::move(config), {}).value());
      made.set_value();
    });
  });
  // Waiting on the promise orders the two threads, so the window pointer written by the loop can
  // be read here.
  made.get_future().wait();
  call(window_system, *window);
  // Reached only if the call returns. The loop is then ended properly, the process survives, and
  // EXPECT_DEATH reports the failure instead of hanging.
  window_system.quit(0);
  loop.join();
}

}  // namespace

// A member of the window system or of a window called from a thread other than the loop's
// stops every build there, naming the member, instead of racing with the loop.
TEST(ShellMainThreadDeathTest, AWindowSystemCallOffTheMainThreadStops) {
  // The threadsafe style starts the test program afresh for each death test instead of only
  // forking, which matters because other threads may be running in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* member;
    std::function<void(HeadlessWindowSystem&, NativeWindow&)> call;
  };
  const std::vector<Case> cases = {
      {"HeadlessWindowSystem::create_window",
       [](HeadlessWindowSystem& ws, NativeWindow&) { (void)ws.create_window({}, {}); }},
      {"HeadlessWindowSystem::primary_monitor", [](HeadlessWindowSystem& ws, NativeWindow&) { ws.primary_monitor(); }},
      {"HeadlessNativeWindow::show", [](HeadlessWindowSystem&, NativeWindow& w) { w.show(); }},
      {"HeadlessNativeWindow::inner_size", [](HeadlessWindowSystem&, NativeWindow& w) { w.inner_size(); }},
  };
  for (const auto& c : cases)
    EXPECT_DEATH(call_beside_the_loop(c.call), std::string(c.member) + ".* called off the main thread") << c.member;
}

// ---------------------------------------------------------------------------------------

TEST(ShellWindows, ConfiguredWindowsOpenOnTheirAddressesBeforeSetup) {
  auto ctx = test_context();
  WindowSpec main;  // App "index.html"
  WindowSpec later = external_window("later", "http://127.0.0.1:8/");
  // Configured but not opened at start, so it must be missing both from the list seen by setup and
  // from the window system.
  later.create = false;
  WindowSpec page = external_window("page", "http://localhost:7/x?y#z");
  ctx.settings.windows = {main, later, page};
  ctx.asset_table = std::make_unique<AssetTable>(dornix::context::embedded_asset_table());

  std::vector<std::string> at_setup;
  auto r = start(std::move(ctx), [&](AppBuilder& b) {
    b.setup([&](AppHandle& app) {
      // Runs before the ready event, and start waits for that event, so at_setup is complete when
      // it is read below.
      for (const auto& w : app.windows()) at_setup.push_back(w.label());
    });
  });
  EXPECT_EQ(at_setup, (std::vector<std::string>{"main", "page"}));
  // The default page is opened at the root of the asset origin, without "index.html" in the
  // address. The external address keeps its query and fragment.
  EXPECT_EQ(r.window_system().window("main")->start_url, "dornix://localhost/");
  EXPECT_EQ(r.window_system().window("page")->start_url, "http://localhost:7/x?y#z");
  EXPECT_FALSE(r.window_system().window("later"));
  EXPECT_FALSE(r.window_system().window("main")->bridge_script.empty());

  // The asset origin serves the asset table as the web view would ask it.
  auto index = r.window_system().fetch("dornix", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_NE(std::string(index->body.begin(), index->body.end()).find("<html"), std::string::npos);
}

TEST(ShellWindows, BuilderFlagsAndPageLoadHandlerReachTheWindow) {
  auto r = start(test_context(one_window()));
  std::mutex m;
  std::vector<std::pair<PageLoadEvent, std::string>> loads;
  WindowBuilder b("mascot", WindowUrl::external("http://127.0.0.1:5000/#/mascot"));
  b.title("Dornix")
      .inner_size(128, 150)
      .visible(false)
      .transparent(true)
      .decorations(false)
      .resizable(false)
      .focused(false)
      .skip_taskbar(true)
      .always_on_top(true)
      .shadow(false)
      .on_page_load([&](const Window& w, PageLoadEvent e, const std::string& url) {
        // The handler runs on the main thread while the test reads the list from its own, hence
        // the lock on both sides.
        std::lock_guard g(m);
        loads.emplace_back(e, w.label() + " " + url);
      });
  auto made = r.app().create_window(b);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->label(), "mascot");
  ASSERT_TRUE(r.window_system().wait_idle());
  ASSERT_TRUE(r.window_system().wait_idle());

  auto state = r.window_system().window("mascot");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->visible);
  EXPECT_FALSE(state->decorated);
  EXPECT_FALSE(state->focused);
  EXPECT_TRUE(state->always_on_top);
  EXPECT_TRUE(state->spec.transparent);
  EXPECT_TRUE(state->spec.skip_taskbar);
  EXPECT_FALSE(state->spec.shadow);
  EXPECT_EQ(state->title, "Dornix");
  EXPECT_EQ(state->inner_size, (PhysicalSize{128, 150}));
  // Here too an error would read as visible, so a handle that doesn't answer fails the check.
  EXPECT_EQ(made->is_visible().value_or(true), false);  // a hidden window is found and answers

  std::lock_guard g(m);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0],
            (std::pair<PageLoadEvent, std::string>{PageLoadEvent::Started, "mascot http://127.0.0.1:5000/#/mascot"}));
  EXPECT_EQ(loads[1].first, PageLoadEvent::Finished);
}

TEST(ShellWindows, CreationErrors) {
  auto r = start(test_context(one_window()));
  struct Case {
    std::string label, url;
    bool refuse;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"main", "http://127.0.0.1:1/", false, "a window labelled `main` already exists"},
      {"bad label", "http://127.0.0.1:1/", false, "invalid window label `bad label`"},
      {"ok", "not a url", false, "invalid window address `not a url`"},
      {"refused", "http://127.0.0.1:1/", true, "the window system could not create the window `refused`"},
  };
  for (const auto& c : cases) {
    // Refusal is switched on only for the last case, so the first three errors must come from
    // checks on the label and the address.
    r.window_system().refuse_windows(c.refuse);
    auto made = r.app().create_window(WindowBuilder(c.label, WindowUrl::external(c.url)));
    ASSERT_FALSE(made) << c.label;
    EXPECT_EQ(made.error(), c.error);
    // Restores the normal state, so a refusal can't leak into whatever runs next on this window
    // system.
    r.window_system().refuse_windows(false);
  }
  // A failed creation must not leave its label registered, or the app would list a window that
  // doesn't exist.
  EXPECT_FALSE(r.app().find_window("refused"));
  EXPECT_EQ(r.window_system().window_labels(), (std::vector<std::string>{"main"}));
}

// ---------------------------------------------------------------------------------------

TEST(ShellReady, WindowsThenSetupThenReadyToPluginsThenHandler) {
  // Writes to a log shared with the setup hook and the run-event handler, so that one list shows
  // the order of all three.
  struct Recorder : Plugin {
    std::shared_ptr<std::vector<std::string>> log;
    explicit Recorder(std::shared_ptr<std::vector<std::string>> l) : log(std::move(l)) {}
    std::string name() const override { return "recorder"; }
    void on_run_event(AppHandle&, const RunEvent& e) override {
      if (e.kind() == RunEvent::Kind::Ready) log->push_back("plugin ready");
    }
  };
  auto log = std::make_shared<std::vector<std::string>>();
  auto r = start(
      test_context(one_window()),
      [&](AppBuilder& b) {
        b.plugin(std::make_unique<Recorder>(log));
        // The text depends on whether the window is already there, which records that windows are
        // created before setup runs.
        b.setup([log](AppHandle& app) { log->push_back(app.find_window("main") ? "setup with main" : "setup"); });
      },
      [log](AppHandle&, const RunEvent& e) {
        if (e.kind() == RunEvent::Kind::Ready) log->push_back("handler ready");
      });
  ASSERT_TRUE(r.window_system().wait_idle());
  EXPECT_EQ(*log, (std::vector<std::string>{"setup with main", "plugin ready", "handler ready"}));
}

TEST(ShellReady, AFailingSetupHookEndsTheProcessWith101) {
  struct Case {
    std::string name;
    std::function<void(AppBuilder&)> configure;
    std::string message;
  };
  // Three ways for setup to fail: a returned error, which is given a prefix naming the setup hook,
  // a fatal call, whose message appears as it is, and a request for a state that was never
  // registered, which names the missing type.
  const std::vector<Case> cases = {
      {"error",
       [](AppBuilder& b) {
         b.setup([](AppHandle&) -> dornix::base::Expected<void> { return dornix::base::Error{"no data folder"}; });
       },
       "error while running the setup hook: no data folder"},
      {"throw", [](AppBuilder& b) { b.setup([](AppHandle&) { dornix::base::fatal("boom"); }); }, "boom"},
      {"missing state", [](AppBuilder& b) { b.setup([](AppHandle& app) { app.state<std::vector<int>>(); }); },
       "state() called before manage() for std::vector<int>"},
  };
  for (const auto& c : cases) {
    // Capture must begin before the start, because the message is written while the app is
    // starting, and must end after the exit, when it is complete.
    testing::internal::CaptureStderr();
    bool ready_seen = false;
    auto r = start(
        test_context(one_window()), c.configure,
        [&](AppHandle&, const RunEvent& e) { ready_seen |= e.kind() == RunEvent::Kind::Ready; }, false);
    EXPECT_EQ(r.runner().wait_exit(), 101) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("thread 'main' panicked at "), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_FALSE(ready_seen) << c.name;
    // The window can still be inspected after the process has ended in error, so this confirms the
    // order even though setup never finished.
    EXPECT_TRUE(r.window_system().last_window("main")) << "the window exists before setup runs";
  }
}

TEST(ShellBuild, PluginsInitialiseInOrderWithTheirSettings) {
  // Logs its name with the settings it was handed and fails on request, so the log shows both the
  // order and where initialisation stopped.
  struct Probe : Plugin {
    std::string n;
    std::shared_ptr<std::vector<std::string>> log;
    std::optional<std::string> fail;
    Probe(std::string name, std::shared_ptr<std::vector<std::string>> l, std::optional<std::string> f = {})
        : n(std::move(name)), log(std::move(l)), fail(std::move(f)) {}
    std::string name() const override { return n; }
    dornix::base::Expected<void> initialise(AppHandle&, const nlohmann::json* settings) override {
      // A plugin without an entry in the settings gets a null pointer, which must be tested before
      // use; it is logged as "none".
      log->push_back(n + "=" + (settings ? settings->dump() : "none"));
      if (fail) return dornix::base::Error{*fail};
      return {};
    }
  };
  auto log = std::make_shared<std::vector<std::string>>();
  auto ctx = test_context();
  // Only "shell" has settings, so the first probe logs "single-instance=none" while the second
  // logs its own JSON.
  ctx.settings.plugin_settings["shell"] = {{"open", "^x$"}};
  AppBuilder b(std::make_unique<HeadlessWindowSystem>());
  b.plugin(std::make_unique<Probe>("single-instance", log))
      .plugin(std::make_unique<Probe>("shell", log))
      .plugin(std::make_unique<PlaceholderPlugin>("dialog"));
  // Builds the app without running a loop: plugins are initialised as part of the build, and their
  // errors come back as its result.
  auto app = b.build_app(std::move(ctx));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(*log, (std::vector<std::string>{"single-instance=none", "shell={\"open\":\"^x$\"}"}));

  struct Case {
    std::string name;
    std::function<void(AppBuilder&)> configure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"failing plugin",
       [&](AppBuilder& x) {
         x.plugin(std::make_unique<Probe>("updater", log, "bad endpoint"));
         x.plugin(std::make_unique<Probe>("never", log));
       },
       "failed to initialise plugin `updater`: bad endpoint"},
      {"same name",
       [](AppBuilder& x) {
         x.plugin(std::make_unique<PlaceholderPlugin>("a")).plugin(std::make_unique<PlaceholderPlugin>("a"));
       },
       "two plugins are named `a`"},
  };
  for (const auto& c : cases) {
    // The cases share one log with the successful build above, so old entries have to go before
    // the count.
    log->clear();
    AppBuilder x(std::make_unique<HeadlessWindowSystem>());
    c.configure(x);
    auto built = x.build_app(test_context());
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), c.error);
    EXPECT_EQ(std::count(log->begin(), log->end(), "never=none"), 0) << "initialisation stops at the failure";
  }
}

// ---------------------------------------------------------------------------------------

struct ExitCase {
  std::string name;
  int vetoes;  // how many exit requests the run-event handler vetoes
  // Exit codes in the order they are asked for; the recorded exit requests are compared with this
  // same list.
  std::vector<std::optional<int>> requests;
  std::optional<int> exit_code;  // none: still running afterwards
};

class ShellExitFlow : public testing::TestWithParam<ExitCase> {};

TEST_P(ShellExitFlow, ExitRequestsCanBeVetoedThenExit) {
  const auto& c = GetParam();
  auto vetoes = std::make_shared<std::atomic<int>>(c.vetoes);
  auto r = start(test_context(one_window()), {}, [vetoes](AppHandle&, const RunEvent& e) {
    // fetch_sub returns the value before the subtraction. With one veto the first request sees 1
    // and is stopped, and the second sees 0 and goes through. The kind is tested first, so other
    // events don't use up vetoes.
    if (e.kind() == RunEvent::Kind::ExitRequested && vetoes->fetch_sub(1) > 0) e.prevent_exit();
  });
  for (auto code : c.requests) {
    ASSERT_TRUE(r.app().exit_app(*code));
    (void)r.window_system().wait_idle(1s);  // false once the loop has ended
  }
  // With five vetoes and two requests the app must still be running, and the window must still
  // answer a query.
  if (!c.exit_code) {
    EXPECT_TRUE(r.window_system().running());
    EXPECT_TRUE(must_find(r.app(), "main").is_visible());
    return;
  }
  EXPECT_EQ(r.runner().wait_exit(), c.exit_code);
  std::vector<RunEvent::Kind> kinds;
  std::vector<std::optional<int>> codes;
  for (const auto& s : r.runner().run_events()) {
    kinds.push_back(s.kind);
    if (s.kind == RunEvent::Kind::ExitRequested) codes.push_back(s.code);
  }
  // Vetoed requests are reported too: "veto then exit" records 3 and 4 although the process ends
  // with 4.
  EXPECT_EQ(codes, c.requests);
  EXPECT_EQ(kinds.back(), RunEvent::Kind::Exit);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RunEvent::Kind::Exit), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellExitFlow,
                         testing::Values(ExitCase{"plain", 0, {7}, 7}, ExitCase{"veto then exit", 1, {3, 4}, 4},
                                         ExitCase{"vetoed", 5, {1, 2}, std::nullopt}),
                         [](const auto& info) {
                           // Names of test cases can't contain spaces, so "veto then exit" becomes
                           // "veto_then_exit".
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST(ShellExit, LastWindowDestroyedExitsWithZero) {
  std::mutex m;
  std::vector<std::string> window_events;
  auto r =
      start(test_context({external_window("a", "http://127.0.0.1:9/"), external_window("b", "http://127.0.0.1:9/")}),
            [&](AppBuilder& b) {
              b.on_window_event([&](const Window& w, const WindowEvent& e) {
                std::lock_guard g(m);
                if (e.kind() == WindowEvent::Kind::CloseRequested) window_events.push_back("close " + w.label());
                if (e.kind() == WindowEvent::Kind::Destroyed) window_events.push_back("destroyed " + w.label());
              });
            });
  // Closing the first of two windows must not end the loop; only the loss of the last one asks for
  // an exit.
  ASSERT_TRUE(r.window_system().user_close("a"));
  ASSERT_TRUE(r.window_system().wait_idle());
  EXPECT_TRUE(r.window_system().running());
  EXPECT_FALSE(r.app().find_window("a"));
  ASSERT_TRUE(r.window_system().user_close("b"));
  EXPECT_EQ(r.runner().wait_exit(), 0);
  {
    std::lock_guard g(m);
    EXPECT_EQ(window_events, (std::vector<std::string>{"close a", "destroyed a", "close b", "destroyed b"}));
  }
  auto events = r.runner().run_events();
  // Makes the index from the end below valid, since size minus 2 would wrap around on a shorter
  // list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].kind, RunEvent::Kind::ExitRequested);
  // An exit caused by the last window carries no code, unlike one asked for through exit_app, and
  // the process then ends with 0.
  EXPECT_FALSE(events[events.size() - 2].code);
  EXPECT_EQ(events.back().kind, RunEvent::Kind::Exit);
}

TEST(ShellExit, AVetoedCloseKeepsTheWindow) {
  auto r = start(test_context(one_window()), [](AppBuilder& b) {
    b.on_window_event([](const Window& w, const WindowEvent& e) {
      // Vetoing the close and hiding the window keeps it alive out of sight, so it also still
      // counts as a window and the app goes on running.
      if (e.kind() == WindowEvent::Kind::CloseRequested && w.label() == "main") {
        e.prevent_close();
        w.hide();
      }
    });
  });
  ASSERT_TRUE(r.window_system().user_close("main"));
  ASSERT_TRUE(must_find(r.app(), "main").close());  // the programmatic close asks the same way
  ASSERT_TRUE(r.window_system().wait_idle());
  auto state = r.window_system().window("main");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->visible);
  EXPECT_TRUE(r.window_system().running());
}

TEST(ShellExit, AnExceptionInAMainThreadTaskIsFatal) {
  testing::internal::CaptureStderr();
  auto r = start(test_context(one_window()));
  // Posting succeeds because the exception is thrown later, on the main thread. It can't be
  // returned to the caller, so it ends the process with 101.
  ASSERT_TRUE(r.app().run_on_main([] { throw std::runtime_error("task failed"); }));
  EXPECT_EQ(r.runner().wait_exit(), 101);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread 'main' panicked"), std::string::npos) << err;
  EXPECT_NE(err.find("task failed"), std::string::npos) << err;
  // No exit events on a fatal end.
  for (const auto& e : r.runner().run_events()) EXPECT_NE(e.kind, RunEvent::Kind::Exit);
}

// ---------------------------------------------------------------------------------------

TEST(ShellAsyncRuntime, AtLeastFourTasksRunAtOnce) {
  auto& rt = dornix::base::AsyncRuntime::shared();
  EXPECT_GE(rt.worker_count(), 4u);
  // hardware_concurrency may return 0 when the number is unknown; the check for four above still
  // sets a lower bound then.
  EXPECT_GE(rt.worker_count(), std::thread::hardware_concurrency());
  // Each task waits for all four: only four workers at once get past the latch.
  auto latch = std::make_shared<std::latch>(4);
  auto done = std::make_shared<std::latch>(4);
  for (int i = 0; i < 4; ++i)
    rt.spawn([latch, done] {
      latch->arrive_and_wait();
      done->count_down();
    });
  // A latch has no wait with a time limit, so a helper thread waits on it and the future supplies
  // the limit.
  auto waiter = std::async(std::launch::async, [done] { done->wait(); });
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

TEST(ShellAsyncRuntime, AnEscapingErrorEndsOnlyItsTask) {
  testing::internal::CaptureStderr();
  auto& rt = dornix::base::AsyncRuntime::shared();
  auto after = std::make_shared<std::promise<void>>();
  auto future = after->get_future();
  // Twice as many failing tasks as workers: if an error took its worker down, none would be left
  // to run the task that sets the promise.
  for (std::size_t i = 0; i < rt.worker_count() * 2; ++i) rt.spawn([] { dornix::base::fatal("task body failed"); });
  rt.spawn([after] { after->set_value(); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // Other workers may still be writing their messages when the last task finishes, so the capture
  // is kept open a little longer.
  std::this_thread::sleep_for(50ms);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("thread '") + dornix::base::kAsyncWorkerName + "' panicked at "), std::string::npos)
      << err;
  EXPECT_NE(err.find("task body failed"), std::string::npos);
}

}  // namespace
