// Events from native code and from pages to page listeners: names, which listeners a targeted
// event reaches, one serialisation, posted delivery, and listeners that go away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/events.hpp"
#include "shell/headless/headless.hpp"
#include "shell/ipc/bridge.hpp"
#include "support/fixtures.hpp"
#include "support/headless_app.hpp"

using namespace dornix::shell;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

TEST(ShellEventNames, LettersAndDigitsOfAnyScriptAndFourMarks) {
  // Multi-byte names are written as UTF-8 bytes. Letters, digits and letter numbers of other
  // scripts pass, while an emoji is well-formed UTF-8 but belongs to none of these. The last two
  // rows are not valid UTF-8 at all and must be refused rather than skipped.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"dornix:voice-activate", true},
      {"dornix:update-progress", true},
      {"a/b_c-d:e", true},
      {"\xc3\xa9v\xc3\xa9nement", true},   // événement
      {"\xe5\x90\x8d\xe5\x89\x8d", true},  // 名前
      {"\xd9\xa1\xd9\xa2\xd9\xa3", true},  // Arabic-Indic digits
      {"\xe2\x85\xa0\xe2\x85\xa1", true},  // Roman numerals (letter numbers)
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"a|b", false},
      {"a\"b", false},
      {"a\nb", false},
      {"smile\xf0\x9f\x98\x80", false},  // an emoji is neither
      {"\xff", false},                   // not UTF-8
      {"\xc3", false},                   // cut short
  };
  // The yes-or-no check and the one that returns an error text must agree on each name.
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(is_valid_event_name(name), valid) << name;
    EXPECT_EQ(check_event_name(name).has_value(), valid) << name;
  }
  EXPECT_EQ(check_event_name("a b").error(),
            "invalid event name `a b`: only letters, digits, '-', '/', ':' and '_' are allowed");
}

// Three windows, each page with three listeners of "ev": bound to no target (handler 1), bound
// to "mascot" (2) and bound to "main" (3).
class ShellEvents : public testing::Test {
 protected:
  void SetUp() override {
    auto ctx = test_context({external_window("main", "http://127.0.0.1:4000/"),
                             external_window("mascot", "http://127.0.0.1:4000/#/mascot"),
                             external_window("x", "http://127.0.0.1:4000/#/x")});
    // Grants go into the context before it is moved into the app. "*" opens the four event
    // commands to windows of any label.
    for (const char* c : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to"})
      grant_command(ctx.access_table, c, {"*"});
    app_ = std::make_unique<dornix::test::HeadlessApp>(std::move(ctx));
    ASSERT_TRUE(app_->wait_ready());
    window_system_ = &app_->window_system();
    for (const char* label : {"main", "mascot", "x"}) app_->app().trust_backend_port(label, 4000);
    for (const char* label : {"main", "mascot", "x"}) {
      auto page = window_system_->page(label);
      ASSERT_TRUE(page.listen("ev", 1));
      ASSERT_TRUE(page.listen("ev", 2, "mascot"));
      ASSERT_TRUE(page.listen("ev", 3, "main"));
      // Uses a different event, so handler 4 must never turn up in the results for "ev".
      ASSERT_TRUE(page.listen("other", 4));
    }
  }

  // Handler ids delivered per page since the last call, after everything posted has run.
  std::map<std::string, std::vector<std::int64_t>> delivered() {
    // EXPECT and not ASSERT, because this function returns a value.
    EXPECT_TRUE(window_system_->wait_idle());
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const char* label : {"main", "mascot", "x"}) {
      auto all = window_system_->page(label).deliveries();
      // The page's delivery list only grows, so seen_ remembers how much of it was already
      // reported. With 3 deliveries seen and 5 in the list, only indices 3 and 4 are returned. A
      // first call starts from the zero that operator[] inserts.
      auto& seen = seen_[label];
      auto& ids = out[label];
      for (std::size_t i = seen; i < all.size(); ++i) ids.push_back(all[i].handler);
      // Sorting makes the comparison independent of the order in which the listeners were called.
      std::sort(ids.begin(), ids.end());
      seen = all.size();
    }
    return out;
  }

  AppHandle app() const { return app_->app(); }

  std::unique_ptr<dornix::test::HeadlessApp> app_;
  // Points into the object that app_ owns and is valid only while that lives.
  HeadlessWindowSystem* window_system_ = nullptr;
  std::map<std::string, std::size_t> seen_;
};

struct DeliveryCase {
  std::string name;
  std::optional<std::string> target;  // none: emit to every listener
  // One list serves the three pages because they register the same listeners.
  std::vector<std::int64_t> each_page;
};

TEST_F(ShellEvents, TargetRuleFromNativeCodeAndFromPages) {
  // The target is compared with what a listener was bound to, not with the window its page lives
  // in. An event to "mascot" therefore reaches handlers 1 and 2 in "main" and "x" too, and leaves
  // out 3. A label that no listener is bound to still reaches the unbound handler 1.
  const std::vector<DeliveryCase> cases = {
      {"untargeted", std::nullopt, {1, 2, 3}},
      {"to mascot", "mascot", {1, 2}},
      {"to main", "main", {1, 3}},
      {"to x", "x", {1}},
      {"to a label nobody has", "assistant", {1}},
  };
  for (const auto& c : cases) {
    for (bool from_page : {false, true}) {
      if (from_page) {
        // The call comes from "x", whose own label plays no part in who receives the event: the
        // expected lists are the same as for native code.
        auto reply = c.target ? window_system_->page("x").call("plugin:event|emit_to",
                                                               {{"target", *c.target}, {"event", "ev"}, {"payload", 1}})
                              : window_system_->page("x").call("plugin:event|emit", {{"event", "ev"}, {"payload", 1}});
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ok"], true) << c.name << " " << reply->dump();
      } else {
        auto sent = c.target ? app().emit_to(*c.target, "ev", 1) : app().emit("ev", 1);
        ASSERT_TRUE(sent) << sent.error();
      }
      // Taking the deliveries here also resets the count, so each round sees its own events alone.
      auto got = delivered();
      for (const char* label : {"main", "mascot", "x"})
        EXPECT_EQ(got[label], c.each_page) << c.name << (from_page ? " (page)" : " (native)") << " in " << label;
    }
  }
}

TEST_F(ShellEvents, ABadNameIsAnErrorAndNothingIsDelivered) {
  auto sent = app().emit("bad name", 1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "invalid event name `bad name`: only letters, digits, '-', '/', ':' and '_' are allowed");
  EXPECT_FALSE(app().emit_to("main", "", 1));
  // A page gets its refusal as a reply with "ok" false, so the call itself still succeeds.
  auto reply = window_system_->page("main").call("plugin:event|emit", {{"event", "a.b"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], false);
  auto listen = window_system_->page("main").listen("no spaces allowed", 9);
  EXPECT_FALSE(listen);
  for (const auto& [label, ids] : delivered()) EXPECT_TRUE(ids.empty()) << label;
}

TEST_F(ShellEvents, PayloadArrivesWholeAndDeliveryIsPostedNotWaited) {
  // Holds an accented letter and U+2028, the line separator, to show that text outside ASCII comes
  // back unchanged, along with a nested list and a null.
  const json payload = {
      {"phase", "downloading"}, {"text", "caf\xc3\xa9 \xe2\x80\xa8"}, {"n", 3}, {"list", {1, nullptr}}};
  // Emitted on the main thread: nothing has reached a page when emit returns.
  auto before_return = app().run_on_main_and_wait([&] {
    // While this task occupies the main thread, no posted script can run. A difference of zero
    // therefore means emit only queued its work.
    const std::size_t before = window_system_->page("main").scripts().size();
    (void)app().emit("other", payload);
    return window_system_->page("main").scripts().size() - before;
  });
  ASSERT_TRUE(before_return);
  EXPECT_EQ(*before_return, 0u);
  ASSERT_TRUE(window_system_->wait_idle());
  auto deliveries = window_system_->page("main").deliveries();
  ASSERT_FALSE(deliveries.empty());
  const auto& d = deliveries.back();
  EXPECT_EQ(d.event, "other");
  EXPECT_EQ(d.handler, 4);
  EXPECT_EQ(d.page, "test-page");
  EXPECT_EQ(d.payload, payload);
  // The script itself is plain ASCII, whatever the payload holds.
  const std::string script = window_system_->page("main").scripts().back();
  EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST_F(ShellEvents, UnlistenNewPagesAndGoneWindowsStopDelivery) {
  auto main = window_system_->page("main");
  // Unlisten removes one listener of the caller's own.
  auto id = main.listen("solo", 7);
  ASSERT_TRUE(id);
  // Only the arrival of a reply is checked, not its content; the delivery to "main" just after is
  // the proof that the listener survived.
  auto foreign = window_system_->page("x").call("plugin:event|unlisten", {{"event", "solo"}, {"eventId", *id}});
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(app().emit("solo", nullptr));
  EXPECT_EQ(delivered()["main"], (std::vector<std::int64_t>{7})) << "another page cannot remove it";
  auto reply = main.call("plugin:event|unlisten", {{"event", "solo"}, {"eventId", *id}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  ASSERT_TRUE(app().emit("solo", nullptr));
  EXPECT_TRUE(delivered()["main"].empty());

  // A listener registered by a new document of the window replaces the old document's.
  ASSERT_TRUE(window_system_->page("mascot").listen("ev", 1, std::nullopt, "second-page"));
  ASSERT_TRUE(app().emit("ev", nullptr));
  EXPECT_EQ(delivered()["mascot"], (std::vector<std::int64_t>{1}));

  // A destroyed window's listeners are gone with it.
  ASSERT_TRUE(app().find_window("x")->destroy());
  ASSERT_TRUE(app().emit("ev", nullptr));
  auto got = delivered();
  EXPECT_TRUE(got["x"].empty());
  // The listeners of "main" are untouched by the new document in "mascot" and by the loss of "x".
  EXPECT_EQ(got["main"], (std::vector<std::int64_t>{1, 2, 3}));
}

}  // namespace
