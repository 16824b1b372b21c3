// Reading an argument or rejecting the call: the value goes on and the call stays open, or the
// call is answered with the reader's text and nothing comes back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/core/invoke.hpp"
#include "shell/ipc/open_scope.hpp"

using namespace dornix::shell;
using json = nlohmann::json;

namespace {

// Shows the two outcomes of arg_or_reject and the two of UrlOpenScope::make. Each call gets a
// Responder that stores its answer in an Answered, so an empty result means the call is still
// open. The table compares the stored rejection with a hand-written text and with what the direct
// readers report for the same call.
struct Answered {
  std::optional<InvokeResult> result;
};

// The responder keeps a reference to answered, so the Answered must be declared before the Invoke
// and outlive it.
Invoke call_with(const char* payload, Answered& answered) {
  return Invoke("voice_set_shortcut", InvokePayload::json(json::parse(payload)), Window(),
                Responder([&answered](InvokeResult r) { answered.result = std::move(r); }));
}

TEST(ArgOrReject, ValuesGoOnAndFailuresAnswerWithTheReadersText) {
  // Names the same key and command as call_with and the reads below; all of them have to change
  // together.
  const std::string frame = "invalid args `accelerator` for command `voice_set_shortcut`: ";
  struct Case {
    const char* name;
    const char* payload;
    bool optional;
    std::optional<std::string> rejection;  // none: read, the call still open
  };
  const std::vector<Case> cases = {
      {"required present", R"({"accelerator":"Ctrl+K"})", false, std::nullopt},
      {"required missing", "{}", false, frame + "command voice_set_shortcut missing required key accelerator"},
      {"required null", R"({"accelerator":null})", false, frame + "invalid type: null, expected a string"},
      {"optional present", R"({"accelerator":"Ctrl+K"})", true, std::nullopt},
      {"optional absent", "{}", true, std::nullopt},
      {"optional of another type", R"({"accelerator":1})", true,
       frame + "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh one for each case, so that an earlier rejection cannot pass for this one's.
    Answered answered;
    const Invoke call = call_with(c.payload, answered);
    const bool read = c.optional ? arg_or_reject<std::optional<std::string>>(call, "accelerator").has_value()
                                 : arg_or_reject<std::string>(call, "accelerator").has_value();
    // Whichever way it went, the reading and the direct reader agree on the text.
    const std::string direct = c.optional ? read_optional_command_arg<std::string>(call, "accelerator").error()
                                          : read_command_arg<std::string>(call, "accelerator").error();
    if (!c.rejection) {
      EXPECT_TRUE(read);
      EXPECT_FALSE(answered.result);
      continue;
    }
    EXPECT_FALSE(read);
    // Asserted because the following lines dereference the stored result.
    ASSERT_TRUE(answered.result);
    EXPECT_FALSE(answered.result->ok);
    EXPECT_EQ(answered.result->value, json(*c.rejection));
    EXPECT_EQ(direct, *c.rejection);
  }
  Answered answered;
  const Invoke call = call_with(R"({"accelerator":"Ctrl+K"})", answered);
  EXPECT_EQ(arg_or_reject<std::string>(call, "accelerator"), std::optional<std::string>("Ctrl+K"));
  // Two layers of optional: the outer one says the read succeeded, the inner one that the key was
  // absent. An empty outer value would mean a rejected call. This second read works on the same
  // call because the first left it open.
  EXPECT_EQ(arg_or_reject<std::optional<std::string>>(call, "missing"),
            std::optional<std::optional<std::string>>(std::optional<std::string>()));
}

TEST(UrlOpenScopeMake, AnErrorOrAScope) {
  auto made = UrlOpenScope::make("(unclosed");
  ASSERT_FALSE(made);
  // rfind with position 0 tests for a prefix; what follows it is left open.
  EXPECT_EQ(made.error().rfind("invalid URL-opening expression: ", 0), 0u) << made.error();
  auto good = UrlOpenScope::make("^https://example\\.com/.*$");
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->allows("https://example.com/a"));
  EXPECT_FALSE(good->allows("https://example.org/a"));
}

}  // namespace
