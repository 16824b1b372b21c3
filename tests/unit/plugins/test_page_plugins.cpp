// The dialog and URL-opening commands as pages call them, and the pages' alert() and confirm(),
// on the headless window system with the product's URL-opening expression and test services.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/dialog.hpp"
#include "plugins/shell_open.hpp"
#include "shell/core/app.hpp"
#include "shell/headless/fake_dialogs.hpp"
#include "shell/headless/fake_url_opener.hpp"
#include "shell/headless/headless.hpp"
#include "support/fixtures.hpp"
#include "support/headless_waits.hpp"
#include "support/runner.hpp"

namespace dornix::plugins {
namespace {

using json = nlohmann::json;
using shell::MessageAnswer;
using shell::PlainAnswer;
using test::wait_shown;

// Both plugins run in one app, each on a fake service the tests share with it: the fakes hold the
// answers to give and record what was asked. Refusals are checked twice over, by the error the
// page gets and by the fake having recorded nothing new.
class PagePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read from the source tree, so the URL tests judge the expression in the real configuration.
    // json::parse throws if the file cannot be read, which fails the test at once.
    std::ifstream in(std::string(DORNIX_SOURCE_DIR) + "/config/plugins.json");
    const auto plugins = json::parse(in);
    auto ctx = shell::test_context({shell::external_window("main", "http://127.0.0.1:4000/"),
                                    shell::external_window("mascot", "http://127.0.0.1:4000/#/mascot")});
    // Has to be in the context before build_app takes it. The file must have a "shell" entry,
    // because operator[] on a const json does not create a missing key.
    ctx.settings.plugin_settings["shell"] = plugins["shell"];
    // Granted to "main" alone; "mascot" is there to be refused.
    for (const char* c : {"plugin:shell|open", "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"})
      shell::grant_command(ctx.access_table, c, {"main"});
    auto window_system = std::make_unique<shell::HeadlessWindowSystem>();
    // Kept before ownership moves to the builder; it stays usable as long as the app in runner_
    // lives.
    window_system_ = window_system.get();
    shell::AppBuilder builder(std::move(window_system));
    builder.plugin(std::make_unique<ShellOpenPlugin>(opener_)).plugin(std::make_unique<DialogPlugin>(dialogs_));
    auto app = builder.build_app(std::move(ctx));
    ASSERT_TRUE(app) << app.error();
    runner_ = std::make_unique<shell::AppRunner>(std::move(*app), *window_system_);
    ASSERT_TRUE(runner_->wait_ready());
    for (const char* label : {"main", "mascot"}) runner_->handle().trust_backend_port(label, 4000);
  }

  // A missing reply turns into a string that no ok() or err() equals, so it shows up as a failed
  // comparison.
  json call(const std::string& label, const std::string& command, json payload) {
    auto reply = window_system_->page(label).call(command, std::move(payload));
    return reply ? *reply : json("no reply");
  }
  static json ok(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }
  static json err(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

  std::shared_ptr<shell::FakeDialogService> dialogs_ = std::make_shared<shell::FakeDialogService>();
  std::shared_ptr<shell::FakeUrlOpener> opener_ = std::make_shared<shell::FakeUrlOpener>();
  shell::HeadlessWindowSystem* window_system_ = nullptr;
  // The last member is destroyed first, so the app ends before the test lets go of the two fakes.
  std::unique_ptr<shell::AppRunner> runner_;
};

TEST_F(PagePlugins, ShellOpenOnlyForAddressesTheExpressionMatchesWhole) {
  const std::string refused = "the address `";
  // The refused addresses each stray from an allowed one in a single respect: http for https, a
  // port, a longer host that merely begins with the allowed one, two levels of subdomain,
  // capitals, or a line break after a beginning that would match alone. A search for a match
  // anywhere in the text would let several of them through.
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://dornix.dev", true},
      {"https://dornix.dev/en/changelog", true},
      {"https://app.dornix.dev/any/path?x=1", true},
      {"https://www.openmapservice.org/maps/search/?api=1&query=40.4,-3.7", true},
      {"http://dornix.dev/", false},
      {"https://dornix.dev:8443/", false},
      {"https://dornix.dev.evil.example/", false},
      {"https://a.b.dornix.dev/", false},
      {"https://DORNIX.dev/", false},
      {"https://dornix.dev/\nx", false},
      {"file:///etc/passwd", false},
  };
  // Filled in the order of the calls, so the comparison at the end shows that accepted addresses
  // arrive unaltered and in order, and that refused ones never reach the opener.
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    const json reply = call("main", "plugin:shell|open", {{"path", c.url}});
    if (c.opened) {
      EXPECT_EQ(reply, ok(nullptr)) << c.url;
      expected_opened.push_back(c.url);
    } else {
      EXPECT_EQ(reply, err("the address `" + c.url + "` is not allowed to be opened")) << c.url;
    }
  }
  EXPECT_EQ(opener_->opened(), expected_opened);
}

TEST_F(PagePlugins, ShellOpenRefusals) {
  EXPECT_EQ(call("mascot", "plugin:shell|open", {{"path", "https://dornix.dev/"}}),
            err("Command plugin:shell|open not allowed by ACL"));
  // The address is an allowed one, so the refusal comes from "with" alone: the call is turned
  // down, not carried out with the key ignored.
  EXPECT_EQ(call("main", "plugin:shell|open", {{"path", "https://dornix.dev/"}, {"with", "firefox"}}),
            err("opening with a named program is not offered"));
  EXPECT_EQ(
      call("main", "plugin:shell|open", json::object()),
      err("invalid args `path` for command `plugin:shell|open`: command plugin:shell|open missing required key path"));
  // The fake records an address before it fails, which is why the list below holds one entry: this
  // call got as far as the opener, and the three refused before it did not.
  opener_->fail_with("no handler for https");
  EXPECT_EQ(call("main", "plugin:shell|open", {{"path", "https://dornix.dev/"}}),
            err("cannot open https://dornix.dev/: no handler for https"));
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://dornix.dev/"}));
}

TEST_F(PagePlugins, MessageDialogAnswersLabelsOrPlainAnswers) {
  // The answers are used up in order, one a dialog: "Keep" for the first, Cancel for the second,
  // Yes for the third. A label stands for a button with a text of its own, a PlainAnswer for a
  // standard one.
  dialogs_->script({std::string("Keep"), PlainAnswer::Cancel, PlainAnswer::Yes});
  EXPECT_EQ(call("main", "plugin:dialog|message",
                 {{"message", "Save?"},
                  {"title", "T"},
                  {"kind", "warning"},
                  {"buttons", {{"ok", "Keep"}, {"cancel", "Drop"}}}}),
            ok("Keep"));
  EXPECT_EQ(call("main", "plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "OkCancel"}}), ok("Cancel"));
  EXPECT_EQ(call("main", "plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "YesNo"}}), ok("Yes"));
  const auto shown = dialogs_->shown();
  ASSERT_EQ(shown.size(), 3u);
  // The thread is judged only if the fake was given a way to tell the main thread; without one the
  // check passes.
  EXPECT_TRUE(shown[0].main_thread || !dialogs_->is_main_thread);
  EXPECT_EQ(shown[0].dialog.title, "T");
  EXPECT_EQ(shown[0].dialog.kind, shell::MessageKind::Warning);
  // The confirming label comes first, then the cancelling one, whatever the order of the keys.
  EXPECT_EQ(shown[0].dialog.buttons.labels, (std::vector<std::string>{"Keep", "Drop"}));
  EXPECT_EQ(shown[1].dialog.buttons.places, shell::MessageButtons::Places::OkCancel);

  EXPECT_EQ(call("main", "plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}}),
            err("invalid args `kind` for command `plugin:dialog|message`: unknown variant `loud`, expected one of "
                "`info`, `warning`, "
                "`error`"));
  EXPECT_EQ(call("main", "plugin:dialog|message", {{"title", "no message"}}),
            err("invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message missing "
                "required key message"));
  EXPECT_EQ(call("mascot", "plugin:dialog|message", {{"message", "x"}}),
            err("Command plugin:dialog|message not allowed by ACL"));
  // The three faulty or refused calls opened no dialog.
  EXPECT_EQ(dialogs_->shown().size(), 3u);
}

TEST_F(PagePlugins, FileDialogsAnswerPathsOrNull) {
  // One result serves two calls: with "multiple" the page gets both paths as a list, without it
  // just the first, as a bare string.
  dialogs_->set_open_result(std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"});
  EXPECT_EQ(call("main", "plugin:dialog|open",
                 {{"multiple", true}, {"filters", json::array({{{"name", "Text"}, {"extensions", {"txt"}}}})}}),
            ok(json::array({"/tmp/a.txt", "/tmp/b.txt"})));
  EXPECT_EQ(call("main", "plugin:dialog|open", json::object()), ok("/tmp/a.txt"));
  // No value stands for a dialog closed without a choice; the page gets null and no error.
  dialogs_->set_open_result(std::nullopt);
  EXPECT_EQ(call("main", "plugin:dialog|open", json::object()), ok(nullptr));
  dialogs_->set_save_result("/tmp/out.json");
  EXPECT_EQ(call("main", "plugin:dialog|save", {{"defaultPath", "/tmp/x.json"}}), ok("/tmp/out.json"));
  const auto files = dialogs_->file_dialogs();
  // Three open dialogs and one save dialog, recorded in one list: index 0 is the call with
  // filters, index 3 the save.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_TRUE(files[0].multiple);
  ASSERT_EQ(files[0].filters.size(), 1u);
  EXPECT_EQ(files[0].filters[0].extensions, (std::vector<std::string>{"txt"}));
  EXPECT_EQ(files[3].default_path, "/tmp/x.json");
  EXPECT_EQ(
      call("main", "plugin:dialog|open", {{"filters", "txt"}}),
      err("invalid args `filters` for command `plugin:dialog|open`: expected a list of {name, extensions} objects"));
}

// alert() and confirm() are "plugin:dialog|message" asked for the page: a dialog of the window,
// titled with the product's name, and confirm true only for OK. A page that may not call the
// command gets no dialog at all.
TEST_F(PagePlugins, ScriptDialogsAreMessageDialogsOfTheCallingWindow) {
  using shell::ScriptDialogKind;
  struct Case {
    // The first two fields drive a case, the last two are what must come of it. An alert has one
    // button and can still be dismissed, which gives the page false.
    ScriptDialogKind kind;
    MessageAnswer user;
    bool page_gets;
    shell::MessageButtons::Places places;
  } cases[] = {
      {ScriptDialogKind::Alert, PlainAnswer::Ok, true, shell::MessageButtons::Places::Ok},
      {ScriptDialogKind::Alert, PlainAnswer::Cancel, false, shell::MessageButtons::Places::Ok},  // Escape
      {ScriptDialogKind::Confirm, PlainAnswer::Ok, true, shell::MessageButtons::Places::OkCancel},
      {ScriptDialogKind::Confirm, PlainAnswer::Cancel, false, shell::MessageButtons::Places::OkCancel},
  };
  // Counts the dialogs shown so far. It also numbers the messages, so a dialog left over from an
  // earlier case could not pass for the current one.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto answer = window_system_->page("main").script_dialog(c.kind, "Line one\nline two " + std::to_string(n));
    // Nothing was scripted, so the dialog stays open until answer_open(). It has to be on screen
    // before it can be answered. n goes up here, after the message was made, so the text carries n
    // - 1 from now on.
    ASSERT_TRUE(wait_shown(*dialogs_, ++n));
    // The page has to stay waiting while the dialog is open; a future that is ready within these
    // 50 ms was answered by something other than the user.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "answered unasked";
    ASSERT_TRUE(dialogs_->answer_open(c.user));
    EXPECT_EQ(shell::wait_for(answer), c.page_gets);
    const auto dialog = dialogs_->shown().back().dialog;
    EXPECT_EQ(dialog.title, "Dornix");
    EXPECT_EQ(dialog.message, "Line one\nline two " + std::to_string(n - 1));
    EXPECT_EQ(dialog.kind, shell::MessageKind::Info);
    EXPECT_EQ(dialog.buttons.places, c.places);
    EXPECT_TRUE(dialog.buttons.labels.empty());
    // The dialog belongs to the window whose page asked, not just to the app.
    EXPECT_EQ(dialog.owner, "main");
  }

  // Refused: a window the access table does not name, and "main" on a page it does not trust.
  auto from_mascot = window_system_->page("mascot").script_dialog(ScriptDialogKind::Confirm, "x");
  // A refused page gets an answer as well, false, so its script is not left waiting.
  EXPECT_EQ(shell::wait_for(from_mascot), false);
  // Port 4000 is the one trusted for "main", so the same window loses its right to dialogs once
  // its page comes from 4001.
  ASSERT_TRUE(window_system_->load_page("main", "http://127.0.0.1:4001/"));
  // The new page has to be in place first, or the alert might still count as coming from the
  // trusted one.
  ASSERT_TRUE(window_system_->wait_idle());
  auto other_port = window_system_->page("main").script_dialog(ScriptDialogKind::Alert, "x");
  EXPECT_EQ(shell::wait_for(other_port), false);
  // n is 4, one for each case above: neither refused call put up a dialog.
  EXPECT_EQ(dialogs_->shown().size(), n);
}

}  // namespace
}  // namespace dornix::plugins
