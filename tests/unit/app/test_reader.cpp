// The backend output reader driven by a scripted stand-in backend: listening markers and the
// navigation and floating windows they lead to, keep-awake markers reaching the worker, and
// the worker's end with the backend's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/app_harness.hpp"
#include "voice/state.hpp"

using namespace dornix;
using namespace std::chrono_literals;
using test::AppHarness;
using test::HarnessOptions;

namespace {

const std::string kListen = "KELDA_AGENT_LISTENING port=";
const std::string kAwake = "KELDA_AGENT_KEEP_AWAKE ";
// Printed after the lines under test: once the worker's answer to it reaches the backend,
// every line before it has been handled.
const std::string kSentinel = kAwake + "on";
const std::string kActive = "DORNIX_SHELL_KEEP_AWAKE active";
const std::string kIdle = "DORNIX_SHELL_KEEP_AWAKE idle";

// Runs the backend with these stdout lines as its announcement and waits until all were handled.
std::unique_ptr<AppHarness> run_lines(const std::string& listen_line, std::vector<std::string> after = {}) {
  after.push_back(kSentinel);
  HarnessOptions options;
  options.script = nlohmann::json{{"listen_line", listen_line}, {"after_listen", after}};
  auto h = std::make_unique<AppHarness>(options);
  EXPECT_TRUE(h->ready());
  EXPECT_TRUE(test::wait_until([&] {
    auto lines = h->report().stdin_lines();
    return std::find(lines.begin(), lines.end(), kActive) != lines.end();
  }));
  EXPECT_TRUE(h->window_system().wait_idle());
  return h;
}

std::optional<std::uint16_t> stored_port(const AppHarness& h) {
  auto guard = h.app().state<voice::VoiceState>().backend_port.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

TEST(SidecarReader, ListeningMarkersNavigateMainAndCreateTheFloatingWindows) {
  const struct {
    std::string line;
    std::vector<std::string> navigations;
    std::optional<std::uint16_t> window_port;
  } cases[] = {
      {kListen + "8123", {"http://127.0.0.1:8123/"}, 8123},
      {"  " + kListen + " 8123 \r", {"http://127.0.0.1:8123/"}, 8123},
      {kListen + "+8123", {}, 8123},
      {kListen + "8123/app", {"http://127.0.0.1:8123/app"}, std::nullopt},
      {kListen + "70000", {}, std::nullopt},
      {kListen + "-1", {}, std::nullopt},
      {kListen, {"http://127.0.0.1/"}, std::nullopt},
      {kListen + "08123", {"http://127.0.0.1:8123/"}, 8123},
      // Would read 127.0.0.1 as user info and lead "main" to another host.
      {kListen + "@evil.example", {}, std::nullopt},
      {kListen + "8123@evil.example/", {}, std::nullopt},
      {kListen + "8123/@evil.example", {"http://127.0.0.1:8123/@evil.example"}, std::nullopt},
      {"[sidecar] " + kListen + "8123", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    auto h = run_lines(c.line);
    auto main_window = h->window_system().window("main");
    ASSERT_TRUE(main_window);
    EXPECT_EQ(main_window->navigations, c.navigations);
    EXPECT_EQ(stored_port(*h), c.window_port);
    if (c.window_port) {
      const std::string base = "http://127.0.0.1:" + std::to_string(*c.window_port) + "/#/";
      auto mascot = h->window_system().window("mascot");
      auto assistant = h->window_system().window("assistant");
      ASSERT_TRUE(mascot);
      ASSERT_TRUE(assistant);
      EXPECT_EQ(mascot->start_url, base + "mascot");
      EXPECT_EQ(assistant->start_url, base + "assistant");
    } else {
      EXPECT_EQ(h->window_system().window_labels(), std::vector<std::string>{"main"});
    }
  }
}

TEST(SidecarReader, ALaterPortMovesMainButLeavesTheFloatingWindowsWhereTheyAre) {
  auto h = run_lines(kListen + "8123", {kListen + "9124", kListen + "9124"});
  auto main_window = h->window_system().window("main");
  ASSERT_TRUE(main_window);
  EXPECT_EQ(main_window->navigations,
            (std::vector<std::string>{"http://127.0.0.1:8123/", "http://127.0.0.1:9124/", "http://127.0.0.1:9124/"}));
  EXPECT_EQ(stored_port(*h), 9124);
  EXPECT_EQ(h->window_system().window("mascot")->start_url, "http://127.0.0.1:8123/#/mascot");
  EXPECT_EQ(h->window_system().window("assistant")->start_url, "http://127.0.0.1:8123/#/assistant");
  EXPECT_EQ(h->window_system().window("assistant")->serial, h->window_system().last_window("assistant")->serial);
}

TEST(SidecarReader, KeepAwakeMarkersOnStandardOutputReachTheWorker) {
  HarnessOptions options;
  options.script = nlohmann::json{{"stderr", {kAwake + "on"}},  // only echoed
                                  {"after_listen",
                                   {kAwake + "on", kAwake + "  off  ", kAwake + "ON", "KELDA_AGENT_KEEP_AWAKE",
                                    "KELDA_AGENT_KEEP_AWAKE\ton", kAwake + "maybe", kAwake + "off"}}};
  AppHarness h(options);
  ASSERT_TRUE(h.ready());
  ASSERT_TRUE(h.report().wait_stdin_lines(4));
  std::this_thread::sleep_for(300ms);  // a wrongly handled marker would add a line by now
  EXPECT_EQ(h.report().stdin_lines(), (std::vector<std::string>{kIdle, kActive, kIdle, kIdle}));
  EXPECT_EQ(h.probe().holds, 1);
  EXPECT_EQ(h.probe().releases, 1);
  EXPECT_FALSE(h.probe().held);
}

TEST(SidecarReader, TheBackendsEndReleasesTheHoldAndEndsTheWorker) {
  HarnessOptions options;
  options.script = nlohmann::json{{"after_listen", {kAwake + "on"}}, {"exit_after_ms", 400}};
  AppHarness h(options);
  ASSERT_TRUE(h.ready());
  ASSERT_TRUE(test::wait_until([&] { return h.probe().holds == 1; }));
  ASSERT_TRUE(h.report().wait_for("exit"));
  EXPECT_TRUE(test::wait_until([&] { return !h.probe().held && h.probe().releases == 1; }));
  // The reader drops the only sender once the stream has closed; the worker then ends and
  // drops the inhibitor it owns.
  EXPECT_TRUE(test::wait_until([&] { return h.probe().destroyed.load(); }));
  EXPECT_EQ(h.probe().holds, 1);
}

}  // namespace
