// Page calls end to end on the headless window system: decoding, the access check, dispatch,
// exactly one reply per call, and the shell's own command families under the product's access
// table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "context/assets_data.hpp"
#include "context/build.hpp"
#include "shell/core/app.hpp"
#include "shell/core/shell_commands.hpp"
#include "shell/headless/headless.hpp"
#include "shell/ipc/args.hpp"
#include "shell/ipc/bridge.hpp"
#include "support/fixtures.hpp"
#include "support/headless_app.hpp"

using namespace dornix;
using namespace dornix::shell;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// A message as the bridge writes it: the key first, then the other members of `rest`.
std::string keyed(const json& key, const json& rest) {
  std::string body = rest.dump();
  return "{\"key\":" + key.dump() + (body == "{}" ? "}" : "," + body.substr(1));
}

struct NeverManaged {};

// Serves "plugin:demo|ping" and nothing else of its family.
struct DemoPlugin : Plugin {
  std::string name() const override { return "demo"; }
  std::optional<std::string> command_family() const override { return "demo"; }
  bool handle_invoke(const std::string& command, const Invoke& call) override {
    if (command != "ping") return false;
    call.resolve("pong");
    return true;
  }
  std::string page_script() const override { return "/* demo page script */"; }
};

class ShellIpc : public testing::Test {
 protected:
  void SetUp() override {
    auto ctx = test_context({external_window("main", "http://127.0.0.1:4000/")});
    for (const char* name :
         {"voice_echo", "voice_twice", "voice_false_after_reply", "voice_unknown", "voice_task_dies", "voice_task_args",
          "voice_bytes", "plugin:dialog|message", "plugin:demo|ping", "plugin:demo|nope"})
      grant_command(ctx.access_table, name, {"main"});
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx), [this](AppBuilder& b) { configure(b); });
    ASSERT_TRUE(app_->wait_ready());
    window_system_ = &app_->window_system();
    // As the backend's announcement would: "main" trusts the origin it was opened on.
    if (announced_) app_->app().trust_backend_port("main", 4000);
    page_ = std::make_unique<HeadlessPage>(window_system_->page("main"));
    key_ = page_->key().value_or("");
    ASSERT_EQ(key_, bridge_key());
  }

  void configure(AppBuilder& b) const {
    b.plugin(std::make_unique<DemoPlugin>());
    b.invoke_handler([calls = calls_](Invoke call) {
      const std::string name = call.command();
      {
        std::lock_guard g(calls->mutex);
        ++calls->by_name[name];
      }
      if (name == "voice_echo") {
        call.resolve(call.payload().value);
        return true;
      }
      if (name == "voice_twice") {
        call.resolve(1);
        call.resolve(2);
        call.reject("late");
        return true;
      }
      if (name == "voice_false_after_reply") {
        call.resolve("mine");
        return false;
      }
      if (name == "voice_bytes") {
        call.resolve(json{{"bytes", call.payload().is_bytes() ? call.payload().bytes->size() : 0}});
        return true;
      }
      if (name == "voice_task_dies") {
        call.app().spawn([call] { call.app().state<NeverManaged>(); });
        return true;
      }
      if (name == "voice_task_args") {
        call.app().spawn([call] {
          auto enabled = read_command_arg<bool>(call, "enabled");
          if (!enabled)
            call.reject(enabled.error());
          else
            call.resolve(nullptr);
        });
        return true;
      }
      return false;
    });
  }

  int calls(const std::string& name) {
    std::lock_guard g(calls_->mutex);
    return calls_->by_name[name];
  }
  int all_calls() {
    std::lock_guard g(calls_->mutex);
    int n = 0;
    for (auto& [k, v] : calls_->by_name) n += v;
    return n;
  }
  std::string message(const std::string& cmd, const json& payload) const {
    return keyed(key_, json{{"id", 7}, {"cmd", cmd}, {"payload", payload}});
  }
  std::optional<json> reply_to(std::string text, std::chrono::milliseconds timeout = 5s) {
    auto f = page_->send(std::move(text));
    auto r = wait_for(f, timeout);
    if (!r) return std::nullopt;
    return json::parse(*r);
  }

  struct Calls {
    std::mutex mutex;
    std::map<std::string, int> by_name;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  bool announced_ = true;
  std::unique_ptr<test::HeadlessApp> app_;
  HeadlessWindowSystem* window_system_ = nullptr;
  std::unique_ptr<HeadlessPage> page_;
  std::string key_;
};

json ok(json v) { return json{{"ok", true}, {"value", std::move(v)}}; }
json err(std::string e) { return json{{"ok", false}, {"error", std::move(e)}}; }

TEST_F(ShellIpc, EveryCallGetsExactlyOneReplyOrADrop) {
  const json invalid = err("invalid bridge message");
  std::string deep = "[";
  for (int i = 0; i < 200; ++i) deep += "[";
  deep += std::string(201, ']');
  // The same key, its first digit as a \u escape: equal as JSON, not as the bridge writes it.
  char first[8];
  std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned>(key_[0]));
  const std::string escaped_key =
      "{\"key\":\"" + std::string(first) + key_.substr(1) + "\",\"id\":1,\"cmd\":\"voice_echo\",\"payload\":1}";
  // Two forms: the members in the bridge's own order (read without the JSON parser but for the
  // payload) and sorted (read by the parser alone).
  const std::string written = bridge_message_prefix(key_) + R"(,"id":7,"cmd":"voice_echo","payload":{"a":1}})";
  const std::string echo = message("voice_echo", {{"a", 1}});
  const std::string nul(1, '\0');
  const auto before_brace = [](std::string text, const std::string& more) {
    return text.insert(text.size() - 1, more);
  };
  const std::size_t overhead = message("voice_echo", "").size();
  const std::string at_bound = message("voice_echo", std::string(kMaxBridgeMessageBytes - overhead, 'x'));
  struct Case {
    std::string name;
    std::string text;
    json reply;
    std::string handler_name;  // the name the dispatcher sees, or "" when it must not be called
  };
  const std::vector<Case> cases = {
      {"echo", message("voice_echo", {{"a", 1}}), ok({{"a", 1}}), "voice_echo"},
      {"payload kept as given", message("voice_echo", json::array({1, "x"})), ok(json::array({1, "x"})), "voice_echo"},
      {"replies twice", message("voice_twice", json::object()), ok(1), "voice_twice"},
      {"false after its own reply", message("voice_false_after_reply", json::object()), ok("mine"),
       "voice_false_after_reply"},
      {"granted but unknown", message("voice_unknown", json::object()), err("Command voice_unknown not found"),
       "voice_unknown"},
      {"not granted", message("voice_secret", json::object()), err("Command voice_secret not allowed by ACL"), ""},
      {"other case", message("Voice_echo", json::object()), err("Command Voice_echo not allowed by ACL"), ""},
      {"trailing blank", message("voice_echo ", json::object()), err("Command voice_echo  not allowed by ACL"), ""},
      {"granted, offered by nobody", message("plugin:dialog|message", json::object()),
       err("Command plugin:dialog|message is not offered by this shell"), ""},
      {"plugin family", message("plugin:demo|ping", json::object()), ok("pong"), ""},
      {"plugin family, command not served", message("plugin:demo|nope", json::object()),
       err("Command plugin:demo|nope is not offered by this shell"), ""},
      {"channel fetch, checked like every name", message("plugin:__internal|fetch_channel_data", json::object()),
       err("Command plugin:__internal|fetch_channel_data not allowed by ACL"), ""},
      {"bytes", keyed(key_, json{{"id", 1}, {"cmd", "voice_bytes"}, {"payloadBytes", "AAEC"}}), ok({{"bytes", 3}}),
       "voice_bytes"},
      {"malformed JSON", "{\"key\":", invalid, ""},
      {"not an object", "[1,2]", invalid, ""},
      {"wrong key", keyed(std::string(64, '0'), json{{"id", 1}, {"cmd", "voice_echo"}, {"payload", 1}}), invalid, ""},
      {"key upper-cased",
       [&] {
         std::string k = key_;
         for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return keyed(k, json{{"id", 1}, {"cmd", "voice_echo"}, {"payload", 1}});
       }(),
       invalid, ""},
      {"no key", json{{"id", 1}, {"cmd", "voice_echo"}, {"payload", 1}}.dump(), invalid, ""},
      {"key not a string", keyed(5, json{{"id", 1}, {"cmd", "voice_echo"}, {"payload", 1}}), invalid, ""},
      {"no id", keyed(key_, json{{"cmd", "voice_echo"}, {"payload", 1}}), invalid, ""},
      {"negative id", keyed(key_, json{{"id", -1}, {"cmd", "voice_echo"}, {"payload", 1}}), invalid, ""},
      {"no command", keyed(key_, json{{"id", 1}, {"payload", 1}}), invalid, ""},
      {"empty command", keyed(key_, json{{"id", 1}, {"cmd", ""}, {"payload", 1}}), invalid, ""},
      {"no payload", keyed(key_, json{{"id", 1}, {"cmd", "voice_echo"}}), invalid, ""},
      {"both payloads", keyed(key_, json{{"id", 1}, {"cmd", "voice_echo"}, {"payload", 1}, {"payloadBytes", ""}}),
       invalid, ""},
      {"bad base64", keyed(key_, json{{"id", 1}, {"cmd", "voice_bytes"}, {"payloadBytes", "A=AA"}}), invalid, ""},
      {"nested too deep", "{\"key\":\"" + key_ + "\",\"id\":1,\"cmd\":\"voice_echo\",\"payload\":" + deep + "}",
       invalid, ""},
      {"key not the first member", json{{"key", key_}, {"id", 1}, {"cmd", "voice_echo"}, {"payload", 1}}.dump(),
       invalid, ""},
      {"key written with an escape", escaped_key, invalid, ""},
      // Whatever follows the message is refused with it, however the parser would read it.
      {"as the bridge writes it", written, ok({{"a", 1}}), "voice_echo"},
      {"a NUL, then more", echo + nul + "{\"x\":1}", invalid, ""},
      {"a NUL at the end", echo + nul, invalid, ""},
      {"a NUL at the end, as written", written + nul, invalid, ""},
      {"a NUL before the closing brace, as written", before_brace(written, nul), invalid, ""},
      {"a blank after the message", echo + " ", invalid, ""},
      {"a line feed after the message, as written", written + "\n", invalid, ""},
      {"a second message after the first", written + written, invalid, ""},
      {"at the size bound", at_bound, ok(std::string(at_bound.size() - overhead, 'x')), "voice_echo"},
      {"one byte above the size bound", at_bound.substr(0, at_bound.size() - 2) + "x\"}", invalid, ""},
  };
  for (const auto& c : cases) {
    const int before = c.handler_name.empty() ? all_calls() : calls(c.handler_name);
    // A bound that only ends a hang: the 16 MiB echo takes seconds under the sanitizers, and
    // more on a machine running the whole suite at once.
    auto reply = reply_to(c.text, 120s);
    ASSERT_TRUE(reply) << c.name << ": no reply";
    EXPECT_EQ(*reply, c.reply) << c.name;
    if (c.handler_name.empty()) {
      EXPECT_EQ(all_calls(), before) << c.name << ": the dispatcher ran";
    } else {
      EXPECT_EQ(calls(c.handler_name), before + 1) << c.name;
    }
  }
  ASSERT_TRUE(window_system_->wait_idle());
  EXPECT_EQ(window_system_->duplicate_replies(), 0u);
}

// The core takes each call as the window system decoded it, its key checked there once: it
// looks for no key, re-reads nothing, and still checks the access table and answers once.
TEST_F(ShellIpc, TheCoreTakesTheCheckedCallAsItIs) {
  struct Case {
    std::string name;
    BridgeCall call;
    json reply;
    std::string handler_name;  // "" when the dispatcher must not run
  };
  const std::vector<Case> cases = {
      {"no key anywhere", {"voice_echo", InvokePayload::json({{"a", 1}})}, ok({{"a", 1}}), "voice_echo"},
      {"a key in the arguments means nothing",
       {"voice_echo", InvokePayload::json({{"key", "0"}})},
       ok({{"key", "0"}}),
       "voice_echo"},
      {"bytes as given", {"voice_bytes", InvokePayload::raw({0, 1, 2, 255})}, ok({{"bytes", 4}}), "voice_bytes"},
      {"replies twice, answered once", {"voice_twice", InvokePayload::json(json::object())}, ok(1), "voice_twice"},
      {"not granted",
       {"voice_secret", InvokePayload::json(json::object())},
       err("Command voice_secret not allowed by ACL"),
       ""},
      {"a name no message could carry unescaped",
       {"voice_echo\"}", InvokePayload::json(json::object())},
       err("Command voice_echo\"} not allowed by ACL"),
       ""},
  };
  for (const auto& c : cases) {
    const int before = c.handler_name.empty() ? all_calls() : calls(c.handler_name);
    auto f = page_->send_call(c.call);
    auto reply = wait_for(f);
    ASSERT_TRUE(reply) << c.name << ": no reply";
    EXPECT_EQ(json::parse(*reply), c.reply) << c.name;
    if (c.handler_name.empty()) {
      EXPECT_EQ(all_calls(), before) << c.name << ": the dispatcher ran";
    } else {
      EXPECT_EQ(calls(c.handler_name), before + 1) << c.name;
    }
  }
  ASSERT_TRUE(window_system_->wait_idle());
  EXPECT_EQ(window_system_->duplicate_replies(), 0u);
}

TEST_F(ShellIpc, TheOriginOfThePageDecides) {
  app_->app().trust_backend_port("main", 4000);
  struct Case {
    std::string url;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4000/", true},
      {"http://127.0.0.1:4000/x?y#/z", true},
      {"dornix://localhost/", true},
      {"http://127.0.0.1:4001/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:4000/", false},
      {"https://127.0.0.1:4000/", false},
      {"http://127.0.0.2:4000/", false},
      {"http://[::1]:4000/", false},
      {"about:blank", false},
      {"http://127.0.0.1.evil.com:4000/", false},
      {"http://0x7f000001:4000/", true},  // the parser's own 127.0.0.1
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window_system_->load_page("main", c.url));
    ASSERT_TRUE(window_system_->wait_idle());
    auto reply = reply_to(message("voice_echo", 1));
    ASSERT_TRUE(reply) << c.url;
    EXPECT_EQ(*reply, c.admitted ? ok(1) : err("Command voice_echo not allowed by ACL")) << c.url;
    // No name passes the check unasked, from any page.
    auto fetch = reply_to(message("plugin:__internal|fetch_channel_data", json::object()));
    ASSERT_TRUE(fetch) << c.url;
    EXPECT_EQ(*fetch, err("Command plugin:__internal|fetch_channel_data not allowed by ACL")) << c.url;
  }
}

// What the window trusts, step by step: the latest port it was given, none when that is taken
// away, and nothing once the backend has ended, whatever it is given afterwards.
TEST_F(ShellIpc, TrustFollowsTheWindowAndEndsWithTheBackend) {
  struct Step {
    std::string what;
    std::function<void()> act;
    std::vector<std::pair<std::string, bool>> pages;  // address, admitted
  };
  auto app = app_->app();
  const std::vector<Step> steps = {
      {"no port",
       [&] { app.trust_backend_port("main", std::nullopt); },
       {{"http://127.0.0.1:4000/", false}, {"dornix://localhost/", true}}},
      {"port 4000", [&] { app.trust_backend_port("main", 4000); }, {{"http://127.0.0.1:4000/", true}}},
      {"another window's port",
       [&] { app.trust_backend_port("mascot", 4002); },
       {{"http://127.0.0.1:4002/", false}, {"http://127.0.0.1:4000/", true}}},
      {"then port 4001",
       [&] { app.trust_backend_port("main", 4001); },
       {{"http://127.0.0.1:4000/", false}, {"http://127.0.0.1:4001/", true}}},
      {"no port", [&] { app.trust_backend_port("main", std::nullopt); }, {{"http://127.0.0.1:4001/", false}}},
      {"the default port",
       [&] { app.trust_backend_port("main", 80); },
       {{"http://127.0.0.1/", true}, {"http://127.0.0.1:80/a", true}, {"http://localhost/", false}}},
      {"the backend ended",
       [&] { app.end_backend_trust(); },
       {{"http://127.0.0.1/", false}, {"dornix://localhost/", true}}},
      {"a port after the end", [&] { app.trust_backend_port("main", 4000); }, {{"http://127.0.0.1:4000/", false}}},
  };
  for (const auto& step : steps) {
    step.act();
    for (const auto& [url, admitted] : step.pages) {
      ASSERT_TRUE(window_system_->load_page("main", url));
      ASSERT_TRUE(window_system_->wait_idle());
      EXPECT_EQ(reply_to(message("voice_echo", 1)), admitted ? ok(1) : err("Command voice_echo not allowed by ACL"))
          << step.what << ": " << url;
    }
  }
}

// A window opened on a backend address is not trusted there for it: only an announcement is.
class ShellIpcBeforeAnnouncement : public ShellIpc {
 protected:
  ShellIpcBeforeAnnouncement() { announced_ = false; }
};

TEST_F(ShellIpcBeforeAnnouncement, NoBackendPageIsTrustedUntilThePortIsGiven) {
  const json refused = err("Command voice_echo not allowed by ACL");
  EXPECT_EQ(reply_to(message("voice_echo", 1)), refused) << "the address the window was opened on";
  for (const char* url : {"http://127.0.0.1:4000/", "http://127.0.0.1/", "http://localhost:4000/"}) {
    ASSERT_TRUE(window_system_->load_page("main", url));
    ASSERT_TRUE(window_system_->wait_idle());
    EXPECT_EQ(reply_to(message("voice_echo", 1)), refused) << url;
  }
  ASSERT_TRUE(window_system_->load_page("main", "dornix://localhost/"));
  ASSERT_TRUE(window_system_->wait_idle());
  EXPECT_EQ(reply_to(message("voice_echo", 1)), ok(1)) << "the shell's own page";
  app_->app().trust_backend_port("main", 4000);
  ASSERT_TRUE(window_system_->load_page("main", "http://127.0.0.1:4000/"));
  ASSERT_TRUE(window_system_->wait_idle());
  EXPECT_EQ(reply_to(message("voice_echo", 1)), ok(1)) << "after the announcement";
}

TEST_F(ShellIpc, ATaskThatDiesInAFatalErrorSendsNoReply) {
  testing::internal::CaptureStderr();
  auto dead = page_->send(message("voice_task_dies", json::object()));
  EXPECT_FALSE(wait_for(dead, 5s)) << "the call must stay unanswered";
  const std::string err_text = testing::internal::GetCapturedStderr();
  EXPECT_NE(err_text.find("state() called before manage() for {anonymous}::NeverManaged"), std::string::npos)
      << err_text;
  // The application goes on answering.
  EXPECT_EQ(reply_to(message("voice_echo", 2)), ok(2));
}

TEST_F(ShellIpc, ATaskDecodesItsOwnArgumentsAndAnswersOnce) {
  EXPECT_EQ(reply_to(message("voice_task_args", {{"enabled", true}})), ok(nullptr));
  EXPECT_EQ(reply_to(message("voice_task_args", {{"enabled", 1}})),
            err("invalid args `enabled` for command `voice_task_args`: invalid type: integer `1`, expected a boolean"));
  EXPECT_EQ(reply_to(keyed(key_, json{{"id", 1}, {"cmd", "voice_task_args"}, {"payloadBytes", "AA=="}})),
            err("invalid args `enabled` for command `voice_task_args`: command voice_task_args expected a value for "
                "key enabled but the IPC call used a bytes payload"));
}

// The plugins' page scripts are the window's script for every frame, which the backend
// injects after the bridge; the bridge of the top frame holds none of them.
TEST_F(ShellIpc, PluginPageScriptsGoToEveryFrameAfterTheBridge) {
  const auto main = window_system_->window("main");
  ASSERT_TRUE(main);
  EXPECT_NE(main->bridge_script.find("__DORNIX_IPC__"), std::string::npos);
  EXPECT_EQ(main->bridge_script.find("/* demo page script */"), std::string::npos);
  EXPECT_NE(main->page_script.find("/* demo page script */"), std::string::npos);
}

// Random and mutated messages: none without the key may run anything, and none may crash.
TEST_F(ShellIpc, FuzzedMessagesNeverRunAnything) {
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string wrong_key(64, 'f');
  const std::vector<std::string> seeds = {
      keyed(wrong_key, json{{"id", 1}, {"cmd", "voice_echo"}, {"payload", {{"a", 1}}}}),
      keyed(wrong_key, json{{"id", 2}, {"cmd", "plugin:event|listen"}, {"payloadBytes", "AAEC"}}),
      keyed(wrong_key.substr(1), json{{"id", 3}, {"cmd", "voice_echo"}, {"payload", nullptr}}),
  };
  const std::string alphabet = "{}[]\":,0123456789abcdef-+.eE\\ntrufalsn \x01\xff\xc3\xa9";
  auto mutate = [&](std::string s) {
    const std::size_t rounds = 1 + pick(4);
    for (std::size_t i = 0; i < rounds; ++i) {
      switch (pick(4)) {
        case 0:
          if (!s.empty()) s[pick(s.size())] = alphabet[pick(alphabet.size())];
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), alphabet[pick(alphabet.size())]);
          break;
        case 2:
          if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
          break;
        case 3:
          s += s.substr(pick(s.size() + 1));
          break;
      }
    }
    return s;
  };
  auto random_text = [&] {
    std::string s(pick(48), '\0');
    for (auto& c : s) c = static_cast<char>(pick(256));
    return s;
  };

  // The decoder alone, many times: a message decodes only with the key, and the right key only.
  for (int i = 0; i < 20000; ++i) {
    const std::string text = i % 3 == 0 ? random_text() : mutate(seeds[pick(seeds.size())]);
    EXPECT_FALSE(decode_bridge_message(text, key_)) << text;
    const std::string with_key = mutate(message("voice_echo", {{"a", json::array({1, 2})}}));
    if (auto m = decode_bridge_message(with_key, key_)) {
      EXPECT_EQ(json::parse(with_key)["key"], key_) << with_key;
    }
  }

  // Through a live page: each gets the one generic refusal and the dispatcher never runs.
  std::vector<std::future<std::string>> pending;
  for (int i = 0; i < 400; ++i)
    pending.push_back(page_->send(i % 2 ? random_text() : mutate(seeds[pick(seeds.size())])));
  for (auto& f : pending) {
    auto r = wait_for(f, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(*r), err("invalid bridge message"));
  }
  EXPECT_EQ(all_calls(), 0);
  EXPECT_EQ(window_system_->duplicate_replies(), 0u);
}

// ---------------------------------------------------------------------------------------
// The shell's own families, under the product's own access table.

class ShellCommands : public testing::Test {
 protected:
  void SetUp() override {
    auto ctx = context::build_app_context(context::embedded_asset_table());
    version_ = ctx.package_identity.version.to_string();
    identifier_ = ctx.settings.identifier;
    app_ = std::make_unique<test::HeadlessApp>(std::move(ctx));
    ASSERT_TRUE(app_->wait_ready());
    window_system_ = &app_->window_system();
    WindowBuilder mascot("mascot", WindowUrl::external("http://127.0.0.1:4321/#/mascot"));
    mascot.backend_port(4321)
        .title("Dornix")
        .inner_size(128, 150)
        .position(10, 20)
        .decorations(false)
        .resizable(false)
        .always_on_top(true);
    ASSERT_TRUE(app_->app().create_window(mascot));
    ASSERT_TRUE(window_system_->wait_idle());
  }

  json call(const std::string& label, const std::string& cmd, json args = json::object()) {
    auto r = window_system_->page(label).call(cmd, std::move(args));
    return r ? *r : json("no reply");
  }

  std::unique_ptr<test::HeadlessApp> app_;
  HeadlessWindowSystem* window_system_ = nullptr;
  std::string version_, identifier_;
};

TEST_F(ShellCommands, TheOfferedTableMatchesTheGrantedCommands) {
  auto ctx = context::build_app_context(context::embedded_asset_table());
  std::set<std::string> offered;
  for (const auto& c : offered_commands()) {
    const std::string key = "plugin:" + std::string(c.family) + "|" + std::string(c.command);
    EXPECT_TRUE(offered.insert(key).second) << "twice: " << key;
    EXPECT_TRUE(ctx.access_table.allowed.count(key)) << "offered but granted to no window: " << key;
    EXPECT_FALSE(c.summary.empty()) << key;
  }
  // Granted commands of the shell's own families that it answers with "not offered".
  const std::set<std::string> refused = {"plugin:window|activity_name", "plugin:window|scene_identifier",
                                         "plugin:webview|internal_toggle_devtools"};
  for (const auto& [key, grants] : ctx.access_table.allowed) {
    for (const char* family : {"plugin:app|", "plugin:event|", "plugin:window|", "plugin:webview|"})
      if (key.starts_with(family)) {
        EXPECT_TRUE(offered.count(key) || refused.count(key)) << "granted, unhandled: " << key;
      }
  }
}

TEST_F(ShellCommands, WindowQueriesAndCommands) {
  window_system_->set_cursor_position(PhysicalPosition{3, 4});
  const json monitor = {
      {"name", "headless-0"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"size", {{"width", 1920}, {"height", 1080}}},
      {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}},
      {"scaleFactor", 1.0}};
  struct Case {
    std::string window, cmd;
    json args, reply;
  };
  const std::string w = "plugin:window|";
  const std::vector<Case> cases = {
      {"mascot", w + "is_visible", json::object(), ok(true)},
      {"mascot", w + "is_visible", {{"label", "main"}}, ok(true)},
      {"mascot", w + "is_visible", {{"label", "nope"}}, err("window `nope` not found")},
      {"mascot",
       w + "is_visible",
       {{"label", 5}},
       err("invalid args `label` for command `plugin:window|is_visible`: invalid type: integer `5`, expected a "
           "string")},
      {"mascot", w + "inner_size", json::object(), ok({{"width", 128}, {"height", 150}})},
      {"mascot", w + "outer_position", json::object(), ok({{"x", 10}, {"y", 20}})},
      {"mascot", w + "inner_position", json::object(), ok({{"x", 10}, {"y", 20}})},
      {"mascot", w + "outer_size", json::object(), ok({{"width", 128}, {"height", 150}})},
      {"mascot", w + "title", json::object(), ok("Dornix")},
      {"mascot", w + "scale_factor", json::object(), ok(1.0)},
      {"mascot", w + "is_decorated", json::object(), ok(false)},
      {"mascot", w + "is_resizable", json::object(), ok(false)},
      {"mascot", w + "is_always_on_top", json::object(), ok(true)},
      {"mascot", w + "is_minimized", json::object(), ok(false)},
      {"mascot", w + "is_maximized", json::object(), ok(false)},
      {"mascot", w + "is_fullscreen", json::object(), ok(false)},
      {"mascot", w + "is_closable", json::object(), ok(true)},
      {"mascot", w + "is_maximizable", json::object(), ok(true)},
      {"mascot", w + "is_minimizable", json::object(), ok(true)},
      {"mascot", w + "is_enabled", json::object(), ok(true)},
      {"mascot", w + "theme", json::object(), ok("light")},
      {"mascot", w + "get_all_windows", json::object(), ok(json::array({"main", "mascot"}))},
      {"mascot", w + "primary_monitor", json::object(), ok(monitor)},
      {"mascot", w + "current_monitor", json::object(), ok(monitor)},
      {"mascot", w + "available_monitors", json::object(), ok(json::array({monitor}))},
      {"mascot", w + "monitor_from_point", {{"x", 5}, {"y", 5}}, ok(monitor)},
      {"mascot", w + "monitor_from_point", {{"x", -5}, {"y", 5}}, ok(nullptr)},
      {"mascot", w + "cursor_position", json::object(), ok({{"x", 3}, {"y", 4}})},
      {"mascot", w + "set_position", {{"x", 30}, {"y", -40}}, ok(nullptr)},
      {"mascot", w + "outer_position", json::object(), ok({{"x", 30}, {"y", -40}})},
      {"mascot",
       w + "set_position",
       {{"x", 3000000000LL}, {"y", 0}},
       err("invalid args `x` for command `plugin:window|set_position`: invalid value: integer `3000000000`, expected "
           "i32")},
      {"mascot", w + "set_size", {{"width", 200}, {"height", 100}}, ok(nullptr)},
      {"mascot", w + "inner_size", json::object(), ok({{"width", 200}, {"height", 100}})},
      {"mascot",
       w + "set_size",
       {{"width", -1}, {"height", 100}},
       err("invalid args `width` for command `plugin:window|set_size`: invalid value: integer `-1`, expected u32")},
      {"mascot", w + "start_dragging", json::object(), ok(nullptr)},
      {"mascot", w + "internal_toggle_maximize", json::object(), ok(nullptr)},
      {"mascot", w + "is_maximized", json::object(), ok(false)},  // not resizable: stays as it was
      {"main", w + "internal_toggle_maximize", json::object(), ok(nullptr)},
      {"main", w + "is_maximized", json::object(), ok(true)},
      {"mascot", w + "hide", json::object(), ok(nullptr)},
      {"mascot", w + "is_visible", json::object(), ok(false)},
      {"mascot", w + "show", json::object(), ok(nullptr)},
      {"mascot", w + "is_visible", json::object(), ok(true)},
      {"main", w + "hide", json::object(), err("Command plugin:window|hide not allowed by ACL")},
      {"main", w + "start_dragging", json::object(), err("Command plugin:window|start_dragging not allowed by ACL")},
      {"main", w + "toggle_maximize", json::object(), err("Command plugin:window|toggle_maximize not allowed by ACL")},
      {"mascot", w + "activity_name", json::object(),
       err("Command plugin:window|activity_name is not offered by this shell")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.window, c.cmd, c.args), c.reply) << c.window << " " << c.cmd << " " << c.args;
  EXPECT_EQ(window_system_->window("mascot")->drag_count, 1);
  EXPECT_TRUE(window_system_->window("main")->visible);
}

TEST_F(ShellCommands, AppAndWebviewFamilies) {
  struct Case {
    std::string window, cmd;
    json reply;
  };
  const std::vector<Case> cases = {
      {"main", "plugin:app|version", ok(version_)},
      {"main", "plugin:app|identifier", ok(identifier_)},
      {"main", "plugin:app|name", ok("Dornix")},
      {"main", "plugin:app|shell_version", ok(std::string(kShellVersion))},
      {"main", "plugin:app|supports_multiple_windows", ok(true)},
      {"main", "plugin:app|bundle_type", ok(nullptr)},
      {"mascot", "plugin:app|version", err("Command plugin:app|version not allowed by ACL")},
      {"main", "plugin:webview|get_all_webviews",
       ok(json::array(
           {{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "mascot"}, {"windowLabel", "mascot"}}}))},
      {"main", "plugin:webview|webview_size", ok({{"width", 1280}, {"height", 800}})},
      {"main", "plugin:webview|internal_toggle_devtools",
       err("Command plugin:webview|internal_toggle_devtools is not offered by this shell")},
      {"main", "plugin:updater|check", err("Command plugin:updater|check is not offered by this shell")},
      {"main", "plugin:notification|notify", err("Command plugin:notification|notify is not offered by this shell")},
      {"mascot", "plugin:menu|new", err("Command plugin:menu|new is not offered by this shell")},
      {"main", "plugin:global-shortcut|register", err("Command plugin:global-shortcut|register not allowed by ACL")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.window, c.cmd), c.reply) << c.window << " " << c.cmd;
}

}  // namespace
