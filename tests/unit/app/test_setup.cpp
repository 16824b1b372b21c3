// The setup step with the real stand-in backend on the headless window system: the assistant
// flag, the backend's environment, what setup registers and creates, and the exit clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "app/sidecar.hpp"
#include "support/app_harness.hpp"
#include "support/headless_waits.hpp"
#include "voice/state.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::AppHarness;
using test::HarnessOptions;
using test::wait_for_window;

namespace {

// Each row is a whole argument vector with the program path first, since element 0 is skipped even
// when it looks like the flag. Both spellings count, case matters, and white space is trimmed from
// the ends only, so " --assistant " is accepted while "-- assistant" is not.
TEST(AssistantFlag, OnlyAnExactTrimmedFlagAfterTheProgramPathCounts) {
  const struct {
    std::vector<std::string> args;
    bool flagged;
  } cases[] = {
      {{}, false},
      {{"/usr/bin/dornix"}, false},
      {{"/usr/bin/dornix", "--assistant"}, true},
      {{"/usr/bin/dornix", "--asistente"}, true},
      {{"/usr/bin/dornix", " --assistant "}, true},
      {{"/usr/bin/dornix", "\t--asistente\r\n"}, true},
      {{"/usr/bin/dornix", "\xe2\x80\x83--assistant\xc2\xa0"}, true},  // Unicode white space
      {{"/usr/bin/dornix", "--Assistant"}, false},
      {{"/usr/bin/dornix", "--ASISTENTE"}, false},
      {{"/usr/bin/dornix", "--assistant=1"}, false},
      {{"/usr/bin/dornix", "-assistant"}, false},
      {{"/usr/bin/dornix", "--assistant-"}, false},
      {{"/usr/bin/dornix", "-- assistant"}, false},
      {{"--assistant"}, false},  // the program path is never examined
      {{"--assistant", "x"}, false},
      {{"/usr/bin/dornix", "--asistente", "--assistant"}, true},
      {{"/usr/bin/dornix", "other", "--assistant"}, true},
      {{"/usr/bin/dornix", "--assistant\xff"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make stray blanks visible in a failure message, for example "[/usr/bin/dornix][
    // --assistant ]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(dornix::app::has_assistant_flag(c.args), c.flagged) << shown;
  }
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The result is compared as an ordered list of pairs, so a variable that moves fails the test just
// as a wrong value does.
TEST(BackendEnvironment, TenVariablesInOrderWithOverridesAndDefaults) {
  const dornix::app::BackendPaths paths{"/home/u/.local/share/com.dornix", "0.1.23", "/opt/dornix/resources/dist",
                                        "/opt/dornix/resources/runtime-deps"};
  const std::filesystem::path exe = "/opt/dornix/dornix";
  using Env = std::map<std::string, std::string>;
  // Takes only the four values that vary between cases. The parameters run store, voice, model,
  // tts, while the list puts the TTS binary before the model URL; all four are strings, so a
  // swapped pair would still compile.
  const auto expected = [](std::string store, std::string voice, std::string model, std::string tts) {
    return EnvList{{"KELDA_AGENT_PORT", "0"},
                   {"KELDA_AGENT_WATCH_STDIN", "1"},
                   {"KELDA_AGENT_STORE_URL", store},
                   {"KELDA_AGENT_VOICE_URL", voice},
                   {"KELDA_AGENT_TTS_BIN", tts},
                   {"KELDA_AGENT_TTS_MODEL_URL", model},
                   {"KELDA_AGENT_DATA_DIR", "/home/u/.local/share/com.dornix"},
                   {"KELDA_AGENT_APP_VERSION", "0.1.23"},
                   {"KELDA_AGENT_FRONTEND_DIR", "/opt/dornix/resources/dist"},
                   {"KELDA_AGENT_RUNTIME_DEPS_DIR", "/opt/dornix/resources/runtime-deps"}};
  };
  const std::string store(dornix::app::kDefaultStoreUrl), voice(dornix::app::kDefaultVoiceUrl),
      model(dornix::app::kDefaultTtsModelUrl);
  // The TTS binary is expected beside the executable: /opt/dornix/dornix gives
  // /opt/dornix/dornix-tts. Without a path, or with a bare "dornix" that has no folder, the
  // variable is still passed but empty.
  const std::string tts = "/opt/dornix/dornix-tts";
  const struct {
    const char* name;
    // A missing key means unset and gives the default. A key with an empty value counts as set,
    // and the empty string is passed on.
    Env shell_env;
    std::optional<std::filesystem::path> exe;
    EnvList want;
  } cases[] = {
      {"nothing set", {}, exe, expected(store, voice, model, tts)},
      {"all three overridden",
       {{"KELDA_AGENT_STORE_URL", "http://s"},
        {"KELDA_AGENT_VOICE_URL", "ws://v"},
        {"KELDA_AGENT_TTS_MODEL_URL", "http://m"}},
       exe,
       expected("http://s", "ws://v", "http://m", tts)},
      {"set empty stays empty",
       {{"KELDA_AGENT_STORE_URL", ""}, {"KELDA_AGENT_VOICE_URL", ""}, {"KELDA_AGENT_TTS_MODEL_URL", ""}},
       exe,
       expected("", "", "", tts)},
      {"the shell's own fixed variables are ignored",
       {{"KELDA_AGENT_PORT", "8123"},
        {"KELDA_AGENT_WATCH_STDIN", "0"},
        {"KELDA_AGENT_TTS_BIN", "/evil"},
        {"KELDA_AGENT_DATA_DIR", "/elsewhere"},
        {"KELDA_AGENT_APP_VERSION", "9.9.9"}},
       exe,
       expected(store, voice, model, tts)},
      {"no executable path", {}, std::nullopt, expected(store, voice, model, "")},
      {"executable without a folder", {}, std::filesystem::path("dornix"), expected(store, voice, model, "")},
  };
  for (const auto& c : cases) {
    const Env shell_env = c.shell_env;
    // Stands in for the process environment, so the cases neither depend on nor change the
    // variables of the test run. A name that is not found must give nullopt, because an empty
    // string would suppress the default.
    auto read = [&shell_env](const char* name) -> std::optional<std::string> {
      auto it = shell_env.find(name);
      if (it == shell_env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(dornix::app::backend_environment(paths, c.exe, read), c.want) << c.name;
  }
}

// Bad bytes must not reach the backend's environment as they are. In "/tmp/da\xfft\xc3" the 0xFF
// and the cut-off 0xC3 each become one U+FFFD, and the cut-short pair 0xE2 0x82 in the frontend
// path becomes one, not two.
TEST(BackendEnvironment, PathsThatAreNotUtf8GetReplacementCharacters) {
  const dornix::app::BackendPaths paths{"/tmp/da\xfft\xc3", "0.1.23", "/d\xe2\x82", "/r"};
  auto env = dornix::app::backend_environment(paths, std::filesystem::path("/o\xffpt/dornix"),
                                              [](const char*) { return std::nullopt; });
  // Looking up by name leaves the order to the test above. A missing variable would read as an
  // empty string here and so fail the comparison.
  std::map<std::string, std::string> by_name(env.begin(), env.end());
  EXPECT_EQ(by_name["KELDA_AGENT_DATA_DIR"], "/tmp/da\xef\xbf\xbdt\xef\xbf\xbd");
  EXPECT_EQ(by_name["KELDA_AGENT_FRONTEND_DIR"], "/d\xef\xbf\xbd");
  EXPECT_EQ(by_name["KELDA_AGENT_TTS_BIN"], "/o\xef\xbf\xbdpt/dornix-tts");
}

// Reads the real process environment through read_env_var. An empty variable comes back as "" and
// an unset one as nullopt, the same distinction backend_environment uses to choose between an
// empty value and a default.
TEST(BackendEnvironment, ShellVariablesThatAreNotUtf8CountAsUnset) {
  test::ScopedEnv bad("DORNIX_TEST_NOT_UTF8", std::string("a\xff"));
  test::ScopedEnv good("DORNIX_TEST_UTF8", std::string("caf\xc3\xa9"));
  test::ScopedEnv empty("DORNIX_TEST_EMPTY", std::string());
  test::ScopedEnv none("DORNIX_TEST_UNSET", std::nullopt);
  EXPECT_EQ(dornix::app::read_env_var("DORNIX_TEST_NOT_UTF8"), std::nullopt);
  EXPECT_EQ(dornix::app::read_env_var("DORNIX_TEST_UTF8"), "caf\xc3\xa9");
  EXPECT_EQ(dornix::app::read_env_var("DORNIX_TEST_EMPTY"), "");
  EXPECT_EQ(dornix::app::read_env_var("DORNIX_TEST_UNSET"), std::nullopt);
}

// ---------------------------------------------------------------------------------------

struct FloatingExpect {
  // Serves both as the window's label and as the route after "/#/" in its start URL, so the two
  // must stay equal.
  std::string label;
  double width, height;
  // One expectation shared by always-on-top, skip-taskbar and visible-on-all-workspaces, which are
  // switched together: true for both windows in the X11 case, false for the assistant under
  // Wayland.
  bool floating_flags;
};

// Checks one window against the values all floating windows share plus those in want. A failed
// ASSERT leaves only this helper, so the calling test carries on with its next check.
void expect_floating(const shell::HeadlessWindowSystem& window_system, const std::string& port,
                     const FloatingExpect& want) {
  SCOPED_TRACE(want.label);
  auto w = window_system.window(want.label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->start_url, "http://127.0.0.1:" + port + "/#/" + want.label);
  EXPECT_EQ(w->spec.width, want.width);
  EXPECT_EQ(w->spec.height, want.height);
  // The physical size must equal the requested size, which holds only while the headless window
  // system applies no scaling. The casts lose nothing because the expected sizes are whole
  // numbers.
  EXPECT_EQ(w->inner_size,
            (shell::PhysicalSize{static_cast<std::uint32_t>(want.width), static_cast<std::uint32_t>(want.height)}));
  EXPECT_EQ(w->title, "Dornix");
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorated);
  EXPECT_FALSE(w->resizable);
  EXPECT_FALSE(w->focused);
  EXPECT_FALSE(w->spec.focus);
  EXPECT_FALSE(w->spec.shadow);
  EXPECT_TRUE(w->spec.transparent);
  EXPECT_FALSE(w->spec.drag_drop_enabled);
  EXPECT_TRUE(w->spec.accept_first_mouse);
  // Checked on the live window as well as on the spec it was created from, so a change made after
  // creation would show up too.
  EXPECT_EQ(w->always_on_top, want.floating_flags);
  EXPECT_EQ(w->spec.always_on_top, want.floating_flags);
  EXPECT_EQ(w->spec.skip_taskbar, want.floating_flags);
  EXPECT_EQ(w->spec.visible_on_all_workspaces, want.floating_flags);
  EXPECT_FALSE(w->spec.always_on_bottom);
}

// Runs the full setup once per row and follows the port from the backend's report into the stored
// state, the main window's navigation and the floating windows' URLs.
TEST(SetupApp, RegistersStateStartsTheBackendAndCreatesTheFloatingWindows) {
  const struct {
    const char* name;
    bool wayland;
    std::vector<std::string> args;
  } cases[] = {
      {"x11, plain launch", false, {"/usr/bin/dornix"}},
      {"wayland, assistant launch", true, {"/usr/bin/dornix", " --asistente "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.wayland = c.wayland;
    options.args = c.args;
    AppHarness h(options);
    ASSERT_TRUE(h.ready());
    auto app = h.app();

    auto* state = app.try_state<voice::VoiceState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->data_dir, h.data_dir());
    EXPECT_EQ(state->wayland, c.wayland);
    auto* sidecar = app.try_state<dornix::app::SidecarHandle>();
    ASSERT_NE(sidecar, nullptr);
    {
      // The block releases the child slot before the waits below. A held lock would block
      // write_sidecar_stdin, which needs the same slot. The first star on guard reaches the lock's
      // guard, the second the optional child.
      auto guard = sidecar->child.lock();
      ASSERT_TRUE(guard);
      EXPECT_TRUE((**guard).has_value());
    }

    auto listening = h.report().wait_for("listening");
    ASSERT_TRUE(listening);
    // The backend is started with port 0, so the real port is known only from its own report and
    // every expected URL is built from that.
    const std::string port = std::to_string(listening->at("port").get<int>());
    auto env = h.report().wait_for("env");
    ASSERT_TRUE(env);
    // These values come from what the running backend reports, which shows that the environment
    // really reached the child process.
    EXPECT_EQ(env->at("env").value("KELDA_AGENT_DATA_DIR", ""), h.data_dir().string());
    EXPECT_EQ(env->at("env").value("KELDA_AGENT_PORT", ""), "0");
    EXPECT_EQ(env->at("env").value("KELDA_AGENT_APP_VERSION", ""), "0.1.23");
    EXPECT_EQ(env->at("env").value("KELDA_AGENT_FRONTEND_DIR", ""),
              (std::filesystem::path(DORNIX_BIN_DIR) / "resources/dist").string());

    // The wait for the window has to come first: the loop may also be idle before the backend's
    // listening line has arrived.
    ASSERT_TRUE(wait_for_window(h.window_system(), "assistant", 10s));
    ASSERT_TRUE(h.window_system().wait_idle());
    {
      // Once the loop is idle the assistant's page has loaded: it is ready, and a launch's
      // pending activation is taken over.
      auto guard = state->activation.lock();
      ASSERT_TRUE(guard);
      EXPECT_TRUE((*guard)->assistant_ready);
      EXPECT_FALSE((*guard)->pending_cli);
    }
    ASSERT_TRUE(h.report().wait_stdin_lines(1));
    EXPECT_EQ(h.report().stdin_lines().front(), "DORNIX_SHELL_KEEP_AWAKE idle");

    auto main_window = h.window_system().window("main");
    ASSERT_TRUE(main_window);
    // Comparing the whole list also rules out a second navigation.
    EXPECT_EQ(main_window->navigations, std::vector<std::string>{"http://127.0.0.1:" + port + "/"});

    {
      auto guard = state->backend_port.lock();
      ASSERT_TRUE(guard);
      EXPECT_EQ(**guard, static_cast<std::uint16_t>(std::stoi(port)));
    }
    // Wayland gets no mascot window, and its assistant is created without the floating flags.
    if (c.wayland) {
      EXPECT_FALSE(h.window_system().window("mascot"));
    } else {
      expect_floating(h.window_system(), port, {"mascot", 128, 150, true});
    }
    expect_floating(h.window_system(), port, {"assistant", 380, 260, !c.wayland});
  }
}

// ---------------------------------------------------------------------------------------

TEST(ExitCleanup, HidesWindowsAndEndsTheWholeBackendTreeEvenWithABlockedWriter) {
  HarnessOptions options;
  // The script gives the backend two children and an escaped process, and leaves its standard
  // input unread so that the pipe can fill up.
  options.script = nlohmann::json{{"spawn_children", 2}, {"escape_group", true}, {"ignore_stdin", true}};
  AppHarness h(options);
  ASSERT_TRUE(h.ready());
  auto app = h.app();
  ASSERT_TRUE(wait_for_window(h.window_system(), "assistant", 10s));

  auto pids = h.report().wait_for("pid");
  ASSERT_TRUE(pids);
  // Holds the backend's own pid followed by its two children, hence the size of 3 asserted below.
  std::vector<std::int64_t> all{pids->at("pid").get<std::int64_t>()};
  for (const auto& child : pids->at("children")) all.push_back(child.get<std::int64_t>());
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(pids->contains("escaped"));
  // Every process must be alive now, or finding it gone after the exit would prove nothing.
  for (auto pid : all) ASSERT_FALSE(test::process_gone(pid)) << pid;

  // The backend reads nothing, so a large write fills the pipe and holds the slot's lock.
  std::thread writer([app] { dornix::app::write_sidecar_stdin(app, std::string(4 << 20, 'x')); });
  // Gives the writer time to get stuck. Its 4 << 20 bytes are 4194304, far more than a pipe takes
  // in by default.
  std::this_thread::sleep_for(200ms);

  ASSERT_TRUE(app.exit_app(0));
  const auto code = h.runner().wait_exit(15s);
  // The writer can return only once the backend's end breaks the pipe, so joining before the exit
  // would hang. The exit code is asserted after the join because leaving the test with a joinable
  // thread would end the whole program.
  writer.join();
  ASSERT_EQ(code, 0);

  for (const char* label : {"main", "mascot", "assistant"}) {
    auto w = h.window_system().last_window(label);
    ASSERT_TRUE(w) << label;
    EXPECT_FALSE(w->visible) << label;
  }
  auto* sidecar = app.try_state<dornix::app::SidecarHandle>();
  ASSERT_NE(sidecar, nullptr);
  {
    // An empty slot shows that the clean-up took the child out.
    auto guard = sidecar->child.lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE((**guard).has_value());
  }
  // Each process gets up to five seconds, since its end may become visible slightly after the run
  // loop has returned.
  for (auto pid : all) EXPECT_TRUE(test::wait_until([pid] { return test::process_gone(pid); }, 5s)) << pid;
  // A write after the take finds no child and returns at once.
  dornix::app::write_sidecar_stdin(app, "DORNIX_SHELL_KEEP_AWAKE idle\n");
}

// The clean-up has to cope with a child that is already dead: the application still exits with 0
// although the backend ended with 3, and the slot is emptied all the same.
TEST(ExitCleanup, ABackendThatEndedByItselfLeavesTheExitClean) {
  HarnessOptions options;
  options.script = nlohmann::json{{"exit_after_ms", 100}, {"exit_code", 3}};
  AppHarness h(options);
  ASSERT_TRUE(h.ready());
  auto exited = h.report().wait_for("exit");
  ASSERT_TRUE(exited);
  // The fallback of -1 makes a report without a code fail instead of passing by accident.
  EXPECT_EQ(exited->value("code", -1), 3);
  const auto pid = h.report().wait_for("pid")->at("pid").get<std::int64_t>();
  // Waiting until the process is gone fixes the order. Without it, exit_app could meet a backend
  // that is still ending.
  ASSERT_TRUE(test::wait_until([pid] { return test::process_gone(pid); }, 5s));

  ASSERT_TRUE(h.app().exit_app(0));
  EXPECT_EQ(h.runner().wait_exit(10s), 0);
  auto guard = h.app().state<dornix::app::SidecarHandle>().child.lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE((**guard).has_value());
}

}  // namespace
