// The sixteen "plugin:notification|" commands as pages call them, on the headless window system
// with a test notification service: what each answers, what reaches the desktop, and the
// desktop's clicks and ends reaching the window that showed the notification, and it alone.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/notification.hpp"
#include "shell/core/app.hpp"
#include "shell/headless/fake_notifications.hpp"
#include "shell/headless/headless.hpp"
#include "shell/ipc/bridge.hpp"
#include "support/fixtures.hpp"
#include "support/headless_waits.hpp"
#include "support/runner.hpp"

namespace dornix::plugins {
namespace {

using json = nlohmann::json;
using shell::FakeNotificationService;
using test::wait_deliveries;

// SetUp grants these names and the last test calls each of them, so a name left out here would be
// neither granted nor checked for an answer.
constexpr const char* kCommands[] = {"batch",
                                     "cancel",
                                     "check_permissions",
                                     "create_channel",
                                     "delete_channel",
                                     "get_active",
                                     "get_pending",
                                     "is_permission_granted",
                                     "list_channels",
                                     "notify",
                                     "permission_state",
                                     "register_action_types",
                                     "register_listener",
                                     "remove_active",
                                     "request_permission",
                                     "show"};

// The window icon of the test context: 2 by 1 pixels, red and half-transparent blue.
constexpr std::array<std::uint8_t, 8> kWindowIcon = {255, 0, 0, 255, 0, 0, 255, 128};

// The tests talk to the plugin from both ends: call() sends a command as a window's page and
// compares the reply, while service_ stands in for the desktop and is shared with the plugin, so a
// test can make it fail, click or end a notification, or read what was shown. googletest makes a
// new fixture for each test, which is why the ids in the replies start from 1 every time.
class NotificationCommands : public ::testing::Test {
 protected:
  // The order matters: the context is filled in before build_app takes it, and ports are trusted
  // after the runner reports ready. A failed ASSERT here leaves SetUp early, and googletest then
  // skips the test body, so no test runs with a null runner_.
  void SetUp() override {
    auto ctx = shell::test_context({shell::external_window("main", "http://127.0.0.1:4000/"),
                                    shell::external_window("mascot", "http://127.0.0.1:4000/#/mascot"),
                                    shell::external_window("second", "http://127.0.0.1:4000/#/second")});
    // Four bytes a pixel: 2 * 1 * 4 = 8, the length of kWindowIcon.
    ctx.window_icon = shell::Image{kWindowIcon, 2, 1};
    // "mascot" is left out on purpose: the tests use it as the window whose calls the access table
    // refuses.
    for (const char* c : kCommands)
      shell::grant_command(ctx.access_table, std::string("plugin:notification|") + c, {"main", "second"});
    // All three windows may listen, even the one that may not notify. When "mascot" hears nothing
    // later, that is because events are sent to one window, not because its listening was refused.
    shell::grant_command(ctx.access_table, "plugin:event|listen", {"main", "mascot", "second"});
    auto window_system = std::make_unique<shell::HeadlessWindowSystem>();
    // Taken before the move below, after which the local pointer is null. The member does not own
    // the window system, so it may be used only while the app that received it is alive.
    window_system_ = window_system.get();
    shell::AppBuilder builder(std::move(window_system));
    // The plugin gets the same service object the tests hold; a second one would leave service_
    // with nothing to report.
    builder.plugin(std::make_unique<NotificationPlugin>(service_));
    auto app = builder.build_app(std::move(ctx));
    ASSERT_TRUE(app) << app.error();
    runner_ = std::make_unique<shell::AppRunner>(std::move(*app), *window_system_);
    ASSERT_TRUE(runner_->wait_ready());
    // The three windows load their pages from port 4000, so that is the port trusted for each
    // label.
    for (const char* label : {"main", "mascot", "second"}) runner_->handle().trust_backend_port(label, 4000);
  }

  // A missing reply becomes the plain string "no reply". It equals neither an ok() nor an err()
  // object, so the comparison in a test fails with a readable text instead of dereferencing
  // nothing.
  json call(const std::string& label, const std::string& command, json payload = json::object()) {
    auto reply = window_system_->page(label).call("plugin:notification|" + command, std::move(payload));
    return reply ? *reply : json("no reply");
  }
  // The shape of a successful reply: ok(1) is {"ok": true, "value": 1}, and a command with nothing
  // to return answers ok(nullptr).
  static json ok(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }
  // Errors are compared as whole texts, so changing a message in the plugin means changing it in
  // these tests too.
  static json err(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }

  // The events that reached a window's page, as [event, payload].
  std::vector<json> events(const std::string& label) {
    // Keeps the order of delivery, so comparing the whole vector checks sequence and count along
    // with content.
    std::vector<json> out;
    for (const auto& d : window_system_->page(label).deliveries()) out.push_back(json::array({d.event, d.payload}));
    return out;
  }

  // Made by the member initializer, before SetUp runs, because SetUp hands it to the plugin.
  std::shared_ptr<FakeNotificationService> service_ = std::make_shared<FakeNotificationService>();
  shell::HeadlessWindowSystem* window_system_ = nullptr;
  // Declared last and so destroyed first: the runner goes while service_ still exists.
  std::unique_ptr<shell::AppRunner> runner_;
};

// Nothing is asked of a user here: the state follows set_available(). Changing it on a running app
// and getting the other answer shows that it is read at the time of the call, not once at start.
TEST_F(NotificationCommands, PermissionIsWhetherTheDesktopCanNotify) {
  for (bool available : {true, false}) {
    SCOPED_TRACE(available);
    service_->set_available(available);
    const std::string state = available ? "granted" : "denied";
    EXPECT_EQ(call("main", "is_permission_granted"), ok(available));
    EXPECT_EQ(call("main", "request_permission"), ok(state));
    EXPECT_EQ(call("main", "permission_state"), ok(state));
    // This command wraps the same word in an object, {"display": "granted"}, where the two above
    // answer the bare string.
    EXPECT_EQ(call("main", "check_permissions"), ok({{"display", state}}));
  }
  // The service is unavailable by now, yet the reply is the access error and not "denied": the
  // access table is asked before the plugin.
  EXPECT_EQ(call("mascot", "request_permission"),
            err("Command plugin:notification|request_permission not allowed by ACL"));
}

// "notify" and "show" take the same arguments and draw from one run of ids, hence 1, 2, 3 across
// both commands.
TEST_F(NotificationCommands, NotifyShowsTitleBodyAndIconAsTheProduct) {
  EXPECT_EQ(call("main", "notify", {{"title", "Build done"}, {"body", "All 12 agents finished."}}), ok(1));
  const std::vector<std::uint8_t> red_pixel = {255, 0, 0, 255};
  // The base64 text carries four bytes, 1 * 1 * 4 for a single pixel, and must arrive as
  // red_pixel.
  EXPECT_EQ(call("main", "show", {{"title", "Two"}, {"icon", {{"width", 1}, {"height", 1}, {"rgba", "/wAA/w=="}}}}),
            ok(2));
  // An empty title is accepted; what gets refused further down is a title that is missing or not a
  // string.
  EXPECT_EQ(call("main", "notify", {{"title", ""}}), ok(3));
  const auto shown = service_->shown();
  // ASSERT, not EXPECT: the lines below index into the vector and would read past its end if fewer
  // had been shown.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].app_name, "Dornix");
  EXPECT_EQ(shown[0].title, "Build done");
  EXPECT_EQ(shown[0].body, "All 12 agents finished.");
  ASSERT_TRUE(shown[0].image);  // no icon given: the window's own
  EXPECT_EQ(shown[0].image->rgba, std::vector<std::uint8_t>(kWindowIcon.begin(), kWindowIcon.end()));
  EXPECT_EQ(shown[0].image->width, 2u);
  EXPECT_EQ(shown[0].image->height, 1u);
  ASSERT_TRUE(shown[1].image);
  EXPECT_EQ(shown[1].image->rgba, red_pixel);
  EXPECT_EQ(shown[2].body, "");

  const std::string icon_error = "invalid args `icon` for command `plugin:notification|notify`: ";
  // 300 * 4 = 1200 bytes take 1200 * 4 / 3 = 1600 base64 characters. That does not fit the 257 by
  // 1 icon it is used for, which needs 1028 bytes, yet the expected error speaks of the width: the
  // range of the sides is judged before the number of bytes.
  const std::string side = std::string(300 * 4 * 4 / 3, 'A');
  // Each case breaks one argument and expects the error to name it. For a 1 by 1 icon, "AAAA"
  // decodes to 3 bytes where 4 are needed, so that error gives both numbers.
  struct Bad {
    json args;
    std::string error;
  } bad[] = {
      {json::object(),
       "invalid args `title` for command `plugin:notification|notify`: command plugin:notification|notify missing "
       "required key title"},
      {{{"title", 5}},
       "invalid args `title` for command `plugin:notification|notify`: invalid type: integer `5`, "
       "expected a string"},
      {{{"title", "t"}, {"icon", "https://example.org/i.png"}},
       icon_error + "invalid type: string \"https://example.org/i.png\", expected {width, height, rgba}"},
      {{{"title", "t"}, {"icon", {{"width", 1}, {"height", 1}, {"rgba", "AAAA"}}}},
       icon_error + "`rgba` holds 3 bytes, not 4"},
      {{{"title", "t"}, {"icon", {{"width", 0}, {"height", 1}, {"rgba", ""}}}},
       icon_error + "`width` is 0, not 1 to 256"},
      {{{"title", "t"}, {"icon", {{"width", 257}, {"height", 1}, {"rgba", side}}}},
       icon_error + "`width` is 257, not 1 to 256"},
      {{{"title", "t"}, {"icon", {{"width", 1}, {"height", 1}, {"rgba", "not base64!"}}}},
       icon_error + "`rgba` is not base64"},
  };
  for (const auto& b : bad) EXPECT_EQ(call("main", "notify", b.args), err(b.error)) << b.args.dump();
  // Still the three from before: arguments are checked before anything goes to the desktop.
  EXPECT_EQ(service_->shown().size(), 3u);

  // From here the service refuses, and "notify" passes its text on unchanged; "batch" and
  // "remove_active" put the failing notification in front of it.
  service_->fail_with("no notification service is running on this desktop (name not provided)");
  EXPECT_EQ(call("main", "notify", {{"title", "x"}}),
            err("no notification service is running on this desktop (name not provided)"));
  // With the service still failing, "mascot" gets the access error, so its call never came as far
  // as the service.
  EXPECT_EQ(call("mascot", "notify", {{"title", "x"}}), err("Command plugin:notification|notify not allowed by ACL"));
}

// A batch is read completely before its first notification is shown. A bad entry therefore costs
// the whole batch, while a desktop failure is reported with the place it happened at.
TEST_F(NotificationCommands, BatchShowsInOrderOrNamesWhatFailed) {
  EXPECT_EQ(call("main", "batch", {{"notifications", {{{"title", "a"}}, {{"title", "b"}, {"body", "B"}}}}}),
            ok(json::array({1, 2})));
  // Places count from 1: the entry without a title is the second, so the error says "notification
  // 2". The rest is the usual argument error with the batch command's name in it.
  EXPECT_EQ(call("main", "batch", {{"notifications", {{{"title", "c"}}, {{"body", "no title"}}}}}),
            err("notification 2 of the batch: invalid args `title` for command `plugin:notification|batch`: command "
                "plugin:notification|batch missing required key title"));
  EXPECT_EQ(service_->shown().size(), 2u);  // a bad batch shows none of it
  EXPECT_EQ(call("main", "batch", {{"notifications", "a"}}),
            err("invalid args `notifications` for command `plugin:notification|batch`: invalid type: string \"a\", "
                "expected a list of notifications"));
  service_->fail_with("gone");
  // A failure of the desktop also gives the size of the batch, here "1 of 1", unlike the argument
  // error above.
  EXPECT_EQ(call("main", "batch", {{"notifications", {{{"title", "d"}}}}}),
            err("notification 1 of 1 was not shown: gone"));
}

// Two numberings meet here: the desktop reports by the service's numbers, which start at kFirstId,
// and pages see the plugin's ids, which start at 1. A report on kFirstId + 1 must therefore reach
// the page as id 2.
TEST_F(NotificationCommands, TheDesktopsReportsReachTheWindowThatNotified) {
  ASSERT_TRUE(window_system_->page("main").listen(std::string(kNotificationClicked), 1));
  ASSERT_TRUE(window_system_->page("main").listen(std::string(kNotificationClosed), 2));
  // An untargeted listener of another window hears nothing of main's notifications.
  ASSERT_TRUE(window_system_->page("mascot").listen(std::string(kNotificationClicked), 1));
  ASSERT_TRUE(window_system_->page("mascot").listen(std::string(kNotificationClosed), 2));
  // "second" listens as well and has a notification of its own, so its silence below shows that
  // owning some notification is not enough to hear of main's.
  ASSERT_TRUE(window_system_->page("second").listen(std::string(kNotificationClosed), 2));

  EXPECT_EQ(call("main", "notify", {{"title", "one"}, {"body", "1"}}), ok(1));
  EXPECT_EQ(call("main", "notify", {{"title", "two"}}), ok(2));
  // Ids run through all windows: the first notification of "second" is 3, not 1, so an id names
  // one notification in the whole app.
  EXPECT_EQ(call("second", "notify", {{"title", "three"}}), ok(3));
  // The list holds the asking window's notifications in the order shown, without id 3. A body that
  // was not given comes back as an empty string.
  EXPECT_EQ(
      call("main", "get_active"),
      ok(json::array({{{"id", 1}, {"title", "one"}, {"body", "1"}}, {{"id", 2}, {"title", "two"}, {"body", ""}}})));

  const auto app = runner_->handle();
  // A click does not end a notification: the Dismissed report for the same one still produces its
  // closed event.
  ASSERT_TRUE(service_->click(app, FakeNotificationService::kFirstId));
  ASSERT_TRUE(service_->end(app, FakeNotificationService::kFirstId, shell::NotificationEnd::Dismissed));
  // The reason travels as a lower-case word, Expired as "expired". The repeat on the next line
  // finds the notification already ended and must add no event.
  ASSERT_TRUE(service_->end(app, FakeNotificationService::kFirstId + 1, shell::NotificationEnd::Expired));
  ASSERT_TRUE(service_->end(app, FakeNotificationService::kFirstId + 1, shell::NotificationEnd::Expired));  // again
  // The fake passes on a click for a number the plugin never had; the plugin has to ignore it
  // without sending an event.
  ASSERT_TRUE(service_->click(app, 9999));                                                                  // not ours
  ASSERT_TRUE(wait_deliveries(window_system_->page("main"), 3));
  // Waiting for three deliveries alone would miss a fourth. Once the window system is idle, an
  // event wrongly sent for the repeated end or the unknown click would be in the list compared
  // below.
  ASSERT_TRUE(window_system_->wait_idle());
  EXPECT_EQ(events("main"),
            (std::vector<json>{json::array({kNotificationClicked, {{"id", 1}}}),
                               json::array({kNotificationClosed, {{"id", 1}, {"reason", "dismissed"}}}),
                               json::array({kNotificationClosed, {{"id", 2}, {"reason", "expired"}}})}));
  EXPECT_TRUE(events("mascot").empty());
  EXPECT_TRUE(events("second").empty());
  // Ended notifications leave the list; the one of "second" was not reported on and stays.
  EXPECT_EQ(call("main", "get_active"), ok(json::array()));
  EXPECT_EQ(call("second", "get_active"), ok(json::array({{{"id", 3}, {"title", "three"}, {"body", ""}}})));
}

// Both commands take a list of ids. Leaving the list out is an error for "cancel" and means
// everything of the calling window for "remove_active".
TEST_F(NotificationCommands, CancelAndRemoveActiveTakeTheWindowsOwnAway) {
  ASSERT_TRUE(window_system_->page("main").listen(std::string(kNotificationClosed), 2));
  for (const char* title : {"a", "b", "c"}) ASSERT_EQ(call("main", "notify", {{"title", title}})["ok"], true);
  // Main now has ids 1 to 3 and "second" has 4, which main must not be able to close.
  ASSERT_EQ(call("second", "notify", {{"title", "d"}}), ok(4));

  // The id exists, but for another window, and the answer is the same as for an id nobody has.
  EXPECT_EQ(call("main", "cancel", {{"notifications", {4}}}), err("no notification 4 of this window is on screen"));
  // Id 1 could be closed, but 77 is unknown: the whole list is checked first, so a refused call
  // changes nothing.
  EXPECT_EQ(call("main", "cancel", {{"notifications", {1, 77}}}),
            err("no notification 77 of this window is on screen"));
  EXPECT_TRUE(service_->closed().empty());  // nothing closed before every id was known
  EXPECT_EQ(call("main", "cancel"),
            err("invalid args `notifications` for command `plugin:notification|cancel`: command "
                "plugin:notification|cancel missing required key notifications"));
  // Ids have to be numbers: "1" is not converted, although id 1 is on screen.
  EXPECT_EQ(call("main", "cancel", {{"notifications", {"1"}}}),
            err("invalid args `notifications` for command `plugin:notification|cancel`: invalid type: string \"1\", "
                "expected a notification id"));

  EXPECT_EQ(call("main", "cancel", {{"notifications", {2}}}), ok(nullptr));
  EXPECT_EQ(call("main", "remove_active"), ok(nullptr));  // all the rest of main's
  // In the service's numbers: id 2 was cancelled first, then ids 1 and 3 went in the order they
  // were shown.
  EXPECT_EQ(service_->closed(),
            (std::vector<std::uint64_t>{FakeNotificationService::kFirstId + 1, FakeNotificationService::kFirstId,
                                        FakeNotificationService::kFirstId + 2}));
  // The desktop's own word of the close comes too late to count twice.
  ASSERT_TRUE(service_->end(runner_->handle(), FakeNotificationService::kFirstId, shell::NotificationEnd::Closed));
  ASSERT_TRUE(wait_deliveries(window_system_->page("main"), 3));
  // The late report would have made a fourth event; once all is idle, it would show in the
  // comparison below.
  ASSERT_TRUE(window_system_->wait_idle());
  std::vector<json> closed;
  // The order of closing, not of showing: 2 by "cancel", then 1 and 3 by "remove_active". Closing
  // from the page is announced to the page too, with the reason "closed".
  for (std::uint64_t id : {2, 1, 3})
    closed.push_back(json::array({kNotificationClosed, {{"id", id}, {"reason", "closed"}}}));
  EXPECT_EQ(events("main"), closed);
  // An empty list is a valid request that closes nothing, unlike a missing one.
  EXPECT_EQ(call("main", "remove_active", {{"notifications", json::array()}}), ok(nullptr));
  EXPECT_EQ(call("second", "get_active"), ok(json::array({{{"id", 4}, {"title", "d"}, {"body", ""}}})));

  service_->fail_with("the desktop's notification service failed: busy");
  // The error names the page's id, 4, and not the service's number, then adds the service's own
  // text.
  EXPECT_EQ(call("second", "remove_active", {{"notifications", {4}}}),
            err("notification 4 could not be closed: the desktop's notification service failed: busy"));
}

// Questions with a truthful empty answer, such as which channels exist, get an empty list;
// requests that would have to do something get an error that says what is not offered.
TEST_F(NotificationCommands, WhatADesktopDoesNotOfferIsSaidSo) {
  const std::string no_channels = "notification channels are not offered on this desktop";
  struct Case {
    const char* command;
    json reply;
  } cases[] = {
      {"get_pending", ok(json::array())},
      {"list_channels", ok(json::array())},
      {"create_channel", err(no_channels)},
      {"delete_channel", err(no_channels)},
      {"register_action_types", err("notification action types are not offered on this desktop")},
      {"register_listener",
       err("notification listeners are not offered on this desktop: a page hears its notifications as the events "
           "dornix:notification-clicked and dornix:notification-closed")},
  };
  // One payload serves for all of them: the argument plays no part in these answers.
  for (const auto& c : cases) EXPECT_EQ(call("main", c.command, {{"id", "x"}}), c.reply) << c.command;
  // None of the sixteen is left unanswered as a command this shell does not offer.
  for (const char* c : kCommands) {
    // Called without arguments, so several answer with an argument error, "notify" for its missing
    // title for instance. That is enough here: any reply passes except none and the shell's own
    // text for an unknown command.
    const json reply = call("main", c);
    EXPECT_NE(reply, err(shell::command_not_offered(std::string("plugin:notification|") + c))) << c;
    EXPECT_NE(reply, json("no reply")) << c;
  }
}

}  // namespace
}  // namespace dornix::plugins
