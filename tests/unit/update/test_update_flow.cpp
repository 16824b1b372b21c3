// The update task on the headless window system, with a scripted updater, dialog service and URL
// opener: what the user sees, what the pages receive, and what is recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/dialog.hpp"
#include "plugins/shell_open.hpp"
#include "shell/core/app.hpp"
#include "shell/headless/fake_dialogs.hpp"
#include "shell/headless/fake_url_opener.hpp"
#include "shell/headless/headless.hpp"
#include "support/fixtures.hpp"
#include "support/headless_waits.hpp"
#include "support/runner.hpp"
#include "support/stderr_capture.hpp"
#include "update/progress.hpp"
#include "update/update.hpp"

namespace dornix::update {
namespace {

using namespace std::chrono_literals;
using shell::MessageAnswer;
using shell::PlainAnswer;
using test::wait_shown;
using json = nlohmann::json;

// What the fake updater does and saw.
struct Script {
  // By default the check succeeds and finds nothing, so a test must set an offer before any later
  // step can run.
  base::Expected<std::optional<Update>> check = std::optional<Update>{};
  // Each pair is a chunk's length and the announced total size, which may be absent.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  // An error that is set makes its step fail with that text. An empty one lets the step pass.
  std::optional<std::string> cannot_install_error, download_error, verify_error, install_error;

  // The task thread adds calls while the test thread reads them, so both go through this lock. The
  // fields above are not covered by it and have to be set before the task starts.
  std::mutex mutex;
  std::vector<std::string> calls;
  void saw(std::string call) {
    std::lock_guard g(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so the caller can compare it while the task may still be adding calls.
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return calls;
  }
};

// Replays the script and notes each call in it. The script is shared because the flow creates and
// owns the updater, while the test still needs to read the calls after that updater is gone.
class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  base::Expected<std::optional<Update>> check_for_update() override {
    s_->saw("check");
    return s_->check;
  }
  base::Expected<void> check_can_install() override {
    s_->saw("can install");
    if (s_->cannot_install_error) return base::Error{*s_->cannot_install_error};
    return {};
  }
  base::Expected<PackageBytes> download_update(const Update&, const DownloadChunk& on_chunk,
                                               const DownloadFinish& on_finish) override {
    s_->saw("download");
    // Chunks are reported before the error is looked at, so a failing download still produces
    // progress, as a transfer that breaks off midway would.
    for (auto [length, total] : s_->chunks) on_chunk(length, total);
    if (s_->download_error) return base::Error{*s_->download_error};
    // Reached only by a download that succeeded, so a failed one does not announce its end.
    on_finish();
    PackageBytes package;
    // The content is arbitrary: the scripted verify and install steps ignore the bytes they are
    // handed.
    const std::uint8_t bytes[] = {1, 2, 3};
    if (auto ok = package.append(bytes); !ok) return base::Error{ok.error()};
    return package;
  }
  base::Expected<void> verify_update_signature(std::span<const std::uint8_t>, const std::string&) override {
    s_->saw("verify");
    if (s_->verify_error) return base::Error{*s_->verify_error};
    return {};
  }
  base::Expected<void> install_update(const Update&, std::span<const std::uint8_t>) override {
    s_->saw("install");
    if (s_->install_error) return base::Error{*s_->install_error};
    return {};
  }
  // Only notes the call, so the test process goes on and can check when the restart was asked for.
  void restart_app(const shell::AppHandle&) override { s_->saw("restart"); }

 private:
  std::shared_ptr<Script> s_;
};

// An offer from 0.1.23 to 0.2.0, matching the versions written into the expected messages and
// events below. Without a body the dialog message has no notes part.
Update offered(std::optional<std::string> body = std::nullopt) {
  Update u;
  u.version = "0.2.0";
  u.current_version = "0.1.23";
  u.body = std::move(body);
  u.download_url = "https://app.dornix.dev/releases/p.tar.gz";
  u.signature = "sig";
  return u;
}

class UpdateFlow : public ::testing::Test {
 protected:
  // Builds a complete headless application with two pages listening for progress. One test calls
  // this again for each of its cases, so it must replace whatever an earlier call left behind.
  void SetUp() override {
    auto ctx = shell::test_context({shell::external_window("main", "http://127.0.0.1:4000/"),
                                    shell::external_window("mascot", "http://127.0.0.1:4000/#/mascot")});
    // The pages register their listeners through this command, so it has to be granted before the
    // listen calls below.
    shell::grant_command(ctx.access_table, "plugin:event|listen", {"*"});
    auto window_system = std::make_unique<shell::HeadlessWindowSystem>();
    // Ownership moves to the builder a few lines further on, so the plain pointer is taken now for
    // the tests to inspect pages with.
    window_system_ = window_system.get();
    dialogs_ = std::make_shared<shell::FakeDialogService>();
    opener_ = std::make_shared<shell::FakeUrlOpener>();
    shell::AppBuilder builder(std::move(window_system));
    builder.plugin(std::make_unique<plugins::ShellOpenPlugin>(opener_))
        .plugin(std::make_unique<plugins::DialogPlugin>(dialogs_));
    auto app = builder.build_app(std::move(ctx));
    ASSERT_TRUE(app) << app.error();
    runner_ = std::make_unique<shell::AppRunner>(std::move(*app), *window_system_);
    ASSERT_TRUE(runner_->wait_ready());
    // The port is the one in both window addresses. This comes before the pages start to listen.
    for (const char* label : {"main", "mascot"}) runner_->handle().trust_backend_port(label, 4000);
    // Weak: the dialog service belongs to the application, which would otherwise keep itself alive.
    dialogs_->is_main_thread = [w = runner_->handle().downgrade()] { return w.lock().is_main_thread(); };
    for (const char* label : {"main", "mascot"})
      ASSERT_TRUE(window_system_->page(label).listen(std::string(kUpdateProgressEvent), 7));
    // The factory captures a copy of the pointer and not the fixture, so it stays with the script
    // that was current at this point. Replacing script_ later has no effect until SetUp runs
    // again.
    auto script = script_;
    runner_->handle().manage<UpdaterService>(UpdaterService{
        [script]() -> base::Expected<std::unique_ptr<Updater>> { return std::make_unique<FakeUpdater>(script); }});
    // Counts its calls, so tests can tell that the language is read once for an offer and not at
    // all without one. It also checks that the flow passes on the data directory it was given.
    services_.prefers_spanish = [this](const std::filesystem::path& dir) {
      ++language_reads_;
      EXPECT_EQ(dir, data_dir_);
      return spanish_.load();
    };
    services_.record_failure = [this](const std::filesystem::path& dir, std::string_view reason, std::string_view v) {
      std::lock_guard g(records_mutex_);
      // Joins the directory, reason and version into one string, so a single comparison covers the
      // arguments and their order.
      records_.push_back(dir.string() + "|" + std::string(reason) + "|" + std::string(v));
    };
  }

  // Runs the task to its end on a thread of its own, as the runtime would.
  void run_task() {
    // Joining here means a dialog without a scripted answer would block the test. Tests that need
    // a dialog to stay open start their own thread instead.
    std::thread task([this] { run_update_check(runner_->handle(), data_dir_, services_); });
    task.join();
    // Events may still be on their way to the pages when the task returns, so wait for them before
    // anything is read.
    ASSERT_TRUE(window_system_->wait_idle());
  }

  // Returns the payloads as parsed JSON in order of delivery. Comparing them ignores the order of
  // members, which payload_texts covers.
  std::vector<json> events(const std::string& label) {
    std::vector<json> out;
    for (const auto& d : window_system_->page(label).deliveries())
      if (d.event == kUpdateProgressEvent) out.push_back(d.payload);
    return out;
  }
  // The payloads as the page's script receives them, text for text.
  std::vector<std::string> payload_texts(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& script : window_system_->page(label).scripts()) {
      // The script is expected to be a call with one string literal as its argument, so the text
      // between the first and the last parenthesis is that literal. Scripts of another shape are
      // passed over.
      const auto open = script.find('('), close = script.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      // Parsing without exceptions gives a discarded value on bad input, which is not a string and
      // is skipped by the next line.
      const auto literal = json::parse(script.substr(open + 1, close - open - 1), nullptr, false);
      if (!literal.is_string()) continue;
      // The decoded literal is itself JSON text. It is searched as text and not parsed, because
      // parsing into a json object would sort the members and lose the order under test.
      const std::string& delivery = literal.get_ref<const std::string&>();
      if (delivery.find(kUpdateProgressEvent) == std::string::npos) continue;
      const auto at = delivery.find("\"payload\":");
      if (at == std::string::npos || delivery.back() != '}') continue;
      const auto from = at + std::string_view("\"payload\":").size();
      // The payload is the last member, so it ends just before the closing brace, and the length
      // leaves that one character out.
      out.push_back(delivery.substr(from, delivery.size() - 1 - from));
    }
    return out;
  }
  std::vector<std::string> records() {
    std::lock_guard g(records_mutex_);
    return records_;
  }

  shell::HeadlessWindowSystem* window_system_ = nullptr;
  std::unique_ptr<shell::AppRunner> runner_;
  std::shared_ptr<shell::FakeDialogService> dialogs_;
  std::shared_ptr<shell::FakeUrlOpener> opener_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  FlowServices services_;
  std::filesystem::path data_dir_ = "/data/com.dornix";
  // Set by the test while the task may be reading it on another thread, hence atomic.
  std::atomic<bool> spanish_{false};
  std::atomic<int> language_reads_{0};
  std::mutex records_mutex_;
  std::vector<std::string> records_;
};

// The total is taken as json so that a call can pass either a number or leave it null, as the
// payload does when the size is unknown.
json progress(const char* phase, std::uint64_t downloaded = 0, json total = nullptr) {
  return json{{"phase", phase}, {"version", "0.2.0"}, {"downloaded", downloaded}, {"total", total}};
}

TEST_F(UpdateFlow, NoUpdateOrFailedCheckLeavesNoTrace) {
  const base::Expected<std::optional<Update>> outcomes[] = {std::optional<Update>{},
                                                            base::Error{"network unreachable"}};
  // A failed check is treated like no update: nothing on stderr, no dialog, no event and no
  // failure record, so a user who is offline is not bothered.
  for (const auto& outcome : outcomes) {
    script_->check = outcome;
    test::StderrCapture err;
    run_task();
    EXPECT_EQ(err.finish(), "");
    EXPECT_TRUE(dialogs_->shown().empty());
    EXPECT_TRUE(events("main").empty());
    EXPECT_TRUE(records().empty());
    // The language is needed only to word an offer, so without one it is not read.
    EXPECT_EQ(language_reads_, 0);
  }
  // Both rounds share one script, so the calls add up to one check per round.
  EXPECT_EQ(script_->seen(), (std::vector<std::string>{"check", "check"}));
}

TEST_F(UpdateFlow, LaterOrClosingEndsWithNothingDownloaded) {
  // Besides the button and the plain answers, the lower-case "install" is included: a label that
  // does not match exactly must not start a download.
  const MessageAnswer answers[] = {std::string("Later"), PlainAnswer::Cancel, PlainAnswer::No, std::string("install")};
  for (const auto& answer : answers) {
    script_->check = std::optional<Update>(offered("What's new:\n- faster"));
    dialogs_->script({answer});
    run_task();
  }
  const auto shown = dialogs_->shown();
  // One dialog per answer shows that none of them made the offer appear again.
  ASSERT_EQ(shown.size(), 4u);
  const auto& d = shown[0].dialog;
  // The task runs on its own thread, but the dialog has to be opened on the main one.
  EXPECT_TRUE(shown[0].main_thread);
  EXPECT_EQ(d.title, "Update available");
  EXPECT_EQ(d.message,
            "A new version of Dornix is available: v0.2.0 (you have v0.1.23).\n\nWhat's new:\n- faster\n\nDownload and "
            "install now?");
  EXPECT_EQ(d.kind, shell::MessageKind::Info);
  EXPECT_EQ(d.buttons.labels, (std::vector<std::string>{"Install", "What's new", "Later"}));
  // Only checks were made, so not even the test for a replaceable install folder runs before the
  // user accepts.
  EXPECT_EQ(script_->seen(), (std::vector<std::string>{"check", "check", "check", "check"}));
  EXPECT_TRUE(events("main").empty());
  EXPECT_EQ(language_reads_, 4);
}

TEST_F(UpdateFlow, WhatsNewTwiceThenTwoButtons) {
  script_->check = std::optional<Update>(offered());
  // The page cannot be opened, yet the offer must return as if it had been. The failure is only
  // written to stderr.
  opener_->fail_with("no browser");
  // Two views of the changelog use up its button, so the third dialog has two buttons, and "Later"
  // closes it.
  dialogs_->script({std::string("What's new"), std::string("What's new"), std::string("Later")});
  test::StderrCapture err;
  run_task();
  const std::string text = err.finish();
  const std::string line = "[updater] failed to open the changelog page: no browser\n";
  // One line for each failed attempt, and nothing else on stderr.
  EXPECT_EQ(text, line + line);
  EXPECT_EQ(opener_->opened(),
            (std::vector<std::string>{"https://dornix.dev/en/changelog", "https://dornix.dev/en/changelog"}));
  const auto shown = dialogs_->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].dialog.buttons.places, shell::MessageButtons::Places::YesNoCancel);
  EXPECT_EQ(shown[1].dialog.buttons.places, shell::MessageButtons::Places::YesNoCancel);
  EXPECT_EQ(shown[2].dialog.buttons.places, shell::MessageButtons::Places::OkCancel);
  EXPECT_EQ(shown[2].dialog.buttons.labels, (std::vector<std::string>{"Install", "Later"}));
  // Only the buttons change between rounds. The message stays the same.
  EXPECT_EQ(shown[2].dialog.message, shown[0].dialog.message);
  EXPECT_EQ(shown[2].dialog.message,
            "A new version of Dornix is available: v0.2.0 (you have v0.1.23).\n\nDownload and install now?");
  // Showing the offer again reuses the update already found and does not ask the server a second
  // time.
  EXPECT_EQ(script_->seen(), (std::vector<std::string>{"check"}));
}

TEST_F(UpdateFlow, SpanishOfferReadsTheLanguageOnceAndKeepsIt) {
  script_->check = std::optional<Update>(offered("Novedades:\n- rapido\nWhat's new:\n- fast"));
  spanish_ = true;
  // Only the first dialog has a scripted answer, so the second stays open until the test answers
  // it. That gives a moment to change the language in the middle of an offer.
  dialogs_->script({std::string("Novedades")});
  std::thread task([this] { run_update_check(runner_->handle(), data_dir_, services_); });
  // Waits until the second dialog is up, so the change below surely happens while the offer is
  // running.
  ASSERT_TRUE(wait_shown(*dialogs_, 2));
  spanish_ = false;  // a change meanwhile does not reach this offer
  ASSERT_TRUE(dialogs_->answer_open(PlainAnswer::Cancel));
  task.join();
  const auto shown = dialogs_->shown();
  ASSERT_EQ(shown.size(), 2u);
  // One read although two dialogs were shown: both texts and the changelog address follow the
  // language found at the start.
  EXPECT_EQ(language_reads_, 1);
  for (const auto& s : shown) {
    EXPECT_EQ(s.dialog.title, "Actualizacion disponible");
    EXPECT_EQ(s.dialog.message,
              "Hay una nueva version de Dornix disponible: v0.2.0 (tenes v0.1.23).\n\nNovedades:\n- "
              "rapido\n\n\u00bfDescargar "
              "e instalar ahora?");
    EXPECT_EQ(s.dialog.buttons.labels, (std::vector<std::string>{"Instalar", "Novedades", "Despues"}));
  }
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://dornix.dev/changelog"}));
}

TEST_F(UpdateFlow, InstallSucceedsThenRestartsAfterTheDialog) {
  script_->check = std::optional<Update>(offered());
  // After the opening event with 0 bytes, the first chunk reports 400. The second, at 800, comes
  // within the 200 ms window and is held back, and the third reports 1000 because it reaches the
  // announced size. That makes three download events, not four.
  script_->chunks = {{400, 1000}, {400, 1000}, {200, 1000}};
  dialogs_->script({std::string("Install")});
  // Runs on a separate thread because the success dialog has no scripted answer and keeps the task
  // waiting while the events and calls are checked.
  std::thread task([this] { run_update_check(runner_->handle(), data_dir_, services_); });
  ASSERT_TRUE(wait_shown(*dialogs_, 2));
  ASSERT_TRUE(window_system_->wait_idle());
  // The phases after the download start again at 0 with no total, since they report no amounts.
  const auto expected =
      std::vector<json>{progress("downloading"), progress("downloading", 400, 1000),
                        progress("downloading", 1000, 1000), progress("installing"), progress("restarting")};
  EXPECT_EQ(events("main"), expected);
  // Progress goes to both windows, not just the main one.
  EXPECT_EQ(events("mascot"), expected);
  // Members in declared order, not the order a JSON object would sort them into.
  EXPECT_EQ(payload_texts("main"),
            (std::vector<std::string>{R"({"phase":"downloading","version":"0.2.0","downloaded":0,"total":null})",
                                      R"({"phase":"downloading","version":"0.2.0","downloaded":400,"total":1000})",
                                      R"({"phase":"downloading","version":"0.2.0","downloaded":1000,"total":1000})",
                                      R"({"phase":"installing","version":"0.2.0","downloaded":0,"total":null})",
                                      R"({"phase":"restarting","version":"0.2.0","downloaded":0,"total":null})"}));
  // The restart is missing while the success dialog is open. It may follow only once the user has
  // closed that dialog, as the next check shows.
  EXPECT_EQ(script_->seen(), (std::vector<std::string>{"check", "can install", "download", "verify", "install"}));
  ASSERT_TRUE(dialogs_->answer_open(PlainAnswer::Ok));
  task.join();
  EXPECT_EQ(script_->seen(),
            (std::vector<std::string>{"check", "can install", "download", "verify", "install", "restart"}));
  // The first dialog was the offer, so index 1 is the success message. It has a single standard
  // button and no custom labels.
  const auto done = dialogs_->shown()[1].dialog;
  EXPECT_EQ(done.title, "Dornix");
  EXPECT_EQ(done.message, "Update installed. The app will restart now.");
  EXPECT_EQ(done.buttons.places, shell::MessageButtons::Places::Ok);
  EXPECT_TRUE(done.buttons.labels.empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(UpdateFlow, EveryFailureIsRecordedOnceAndShown) {
  // Each case makes one step fail and lists the calls and events up to that point. "installing" is
  // sent once the download is complete and before the signature is verified, so a bad signature
  // shows that phase although install is not called. A folder that cannot be replaced is noticed
  // before any bytes are fetched, so its events go straight from the first "downloading" to
  // "failed".
  struct Case {
    const char* name;
    bool spanish;
    std::optional<std::string> cannot_install, download, verify, install;
    std::vector<std::string> calls;
    std::vector<json> events;
    std::string message;
  } cases[] = {
      {"cannot_install",
       false,
       "the install folder /opt/Dornix cannot be replaced: /opt/Dornix belongs to another user",
       {},
       {},
       {},
       {"check", "can install"},
       {progress("downloading"), progress("failed")},
       "Could not install the update: the install folder /opt/Dornix cannot be replaced: /opt/Dornix belongs to "
       "another user"},
      {"status_404",
       false,
       {},
       "`Download request failed with status: 404 Not Found`",
       {},
       {},
       {"check", "can install", "download"},
       {progress("downloading"), progress("downloading", 5, nullptr), progress("failed")},
       "Could not install the update: `Download request failed with status: 404 Not Found`"},
      {"status_404_spanish",
       true,
       {},
       "`Download request failed with status: 404 Not Found`",
       {},
       {},
       {"check", "can install", "download"},
       {progress("downloading"), progress("downloading", 5, nullptr), progress("failed")},
       "No se pudo instalar la actualizacion: `Download request failed with status: 404 Not Found`"},
      {"bad_signature",
       false,
       {},
       {},
       "The signature verification failed",
       {},
       {"check", "can install", "download", "verify"},
       {progress("downloading"), progress("downloading", 5, nullptr), progress("installing"), progress("failed")},
       "Could not install the update: The signature verification failed"},
      {"install_step",
       false,
       {},
       {},
       {},
       "the install folder cannot be replaced",
       {"check", "can install", "download", "verify", "install"},
       {progress("downloading"), progress("downloading", 5, nullptr), progress("installing"), progress("failed")},
       "Could not install the update: the install folder cannot be replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before SetUp, whose updater factory captures the current script. In the other
    // order the settings below would go to a script that no updater reads.
    script_ = std::make_shared<Script>();
    records_.clear();
    // Ends the previous application before SetUp replaces the services and the window system
    // pointer that belong to it.
    runner_.reset();
    SetUp();
    script_->check = std::optional<Update>(offered());
    // A first chunk is reported without delay, so each case that reaches the download shows
    // exactly one event with 5 bytes and no total.
    script_->chunks = {{5, std::nullopt}};
    script_->cannot_install_error = c.cannot_install;
    script_->download_error = c.download;
    script_->verify_error = c.verify;
    script_->install_error = c.install;
    spanish_ = c.spanish;
    // Yes accepts the offer and Ok closes the failure message, so the task runs to its end
    // unattended.
    dialogs_->script({PlainAnswer::Yes, PlainAnswer::Ok});
    test::StderrCapture err;
    run_task();
    // The failure is reported through the dialog and the record, so stderr stays empty.
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(script_->seen(), c.calls);
    EXPECT_EQ(events("main"), c.events);
    // The record names the running version, 0.1.23, and not the one that failed to install.
    // Exactly one entry is expected, whichever step failed.
    EXPECT_EQ(records(), (std::vector<std::string>{"/data/com.dornix|shell_updater_failed|0.1.23"}));
    const auto shown = dialogs_->shown();
    // The offer and the failure message, with no second offer after the failure.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].dialog.title, "Dornix");
    EXPECT_EQ(shown[1].dialog.message, c.message);
  }
}

TEST_F(UpdateFlow, WithoutAnUpdaterTheTaskEnds) {
  // Uses an application of its own, since the one from SetUp already has an updater service and
  // this test needs one where none was registered.
  auto ctx = shell::test_context();
  auto window_system = std::make_unique<shell::HeadlessWindowSystem>();
  auto* raw = window_system.get();
  shell::AppBuilder builder(std::move(window_system));
  auto app = builder.build_app(std::move(ctx));
  ASSERT_TRUE(app);
  shell::AppRunner runner(std::move(*app), *raw);
  ASSERT_TRUE(runner.wait_ready());
  // Capturing by reference is fine here because the thread is joined before the runner goes out of
  // scope.
  std::thread task([&] { run_update_check(runner.handle(), data_dir_, services_); });
  task.join();
  // The task returned before there was an offer to word, and the join above shows that it does not
  // hang without the service.
  EXPECT_EQ(language_reads_, 0);
}

}  // namespace
}  // namespace dornix::update
