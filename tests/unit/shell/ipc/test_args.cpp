// Reading a command's arguments: values, absence, and the exact rejection texts.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "shell/core/invoke.hpp"

using namespace dornix::shell;
using json = nlohmann::json;

namespace {

// Runs the argument readers over tables of payloads and compares either the value or the full
// rejection text. The calls carry an empty Responder, because these readers return their error to
// the caller instead of answering the call. The first two tables show how required and optional
// arguments treat absence differently; the last tests cover the wording for found values, numeric
// conversion and a decoder supplied by the caller.
Invoke call_with(std::string command, InvokePayload payload) {
  return Invoke(std::move(command), std::move(payload), Window(), Responder());
}

InvokePayload args(const char* text) { return InvokePayload::json(json::parse(text)); }

const std::string kKeepAlive = "voice_set_keep_alive";
// Fixes the key `enabled` and the command in kKeepAlive, so it fits only cases read with both.
std::string frame(const std::string& reason) {
  return "invalid args `enabled` for command `voice_set_keep_alive`: " + reason;
}

// Rejections are given as std::string, which selects the text alternative; a bare literal could
// turn into a bool under older variant conversion rules.
struct BoolCase {
  std::string name;
  InvokePayload payload;
  std::variant<bool, std::string> expected;  // the value, or the rejection text
};

TEST(ShellArgs, RequiredBooleanTable) {
  const std::string missing = frame("command voice_set_keep_alive missing required key enabled");
  // A JSON payload that is not an object reports the same missing key as an empty object, while a
  // bytes payload has a text of its own. A null counts as present and fails by type.
  // 18446744073709551615 is the largest 64-bit unsigned value and is still named as an integer;
  // 1e30 is named as a float.
  const std::vector<BoolCase> cases = {
      {"true", args(R"({"enabled":true})"), true},
      {"false with other keys", args(R"({"enabled":false,"other":1})"), false},
      {"missing", args("{}"), missing},
      {"other case", args(R"({"Enabled":true})"), missing},
      {"payload an array", args("[true]"), missing},
      {"payload a string", args(R"("enabled")"), missing},
      {"payload null", args("null"), missing},
      {"bytes", InvokePayload::raw({1, 2, 3}),
       frame("command voice_set_keep_alive expected a value for key enabled but the IPC call used a bytes payload")},
      {"null", args(R"({"enabled":null})"), frame("invalid type: null, expected a boolean")},
      {"text", args(R"({"enabled":"true"})"), frame("invalid type: string \"true\", expected a boolean")},
      {"integer", args(R"({"enabled":1})"), frame("invalid type: integer `1`, expected a boolean")},
      {"negative", args(R"({"enabled":-5})"), frame("invalid type: integer `-5`, expected a boolean")},
      {"largest unsigned", args(R"({"enabled":18446744073709551615})"),
       frame("invalid type: integer `18446744073709551615`, expected a boolean")},
      {"float", args(R"({"enabled":1.5})"), frame("invalid type: floating point `1.5`, expected a boolean")},
      {"whole float", args(R"({"enabled":2.0})"), frame("invalid type: floating point `2.0`, expected a boolean")},
      {"beyond 64 bits", args(R"({"enabled":1e30})"),
       frame("invalid type: floating point `1e+30`, expected a boolean")},
      {"array", args(R"({"enabled":[true]})"), frame("invalid type: sequence, expected a boolean")},
      {"object", args(R"({"enabled":{}})"), frame("invalid type: map, expected a boolean")},
  };
  for (const auto& c : cases) {
    auto got = read_command_arg<bool>(call_with(kKeepAlive, c.payload), "enabled");
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, std::get<bool>(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

// The absent case is an empty optional, written out in full in the table, because a plain
// std::string would select the rejection alternative.
struct OptionalCase {
  std::string name;
  InvokePayload payload;
  std::variant<std::optional<std::string>, std::string> expected;  // value/absent, or the rejection
};

TEST(ShellArgs, OptionalTextTable) {
  const std::string pre = "invalid args `section` for command `voice_open_main`: ";
  // Absence, null and a payload that is not an object all read as no value, where the required
  // reader rejects them. Empty text remains a value, and a bytes payload is rejected even with no
  // bytes in it. A value of the wrong type is an error, not an absence.
  const std::vector<OptionalCase> cases = {
      {"given", args(R"({"section":"voice"})"), std::optional<std::string>("voice")},
      {"empty text", args(R"({"section":""})"), std::optional<std::string>("")},
      {"missing", args("{}"), std::optional<std::string>()},
      {"null", args(R"({"section":null})"), std::optional<std::string>()},
      {"payload not an object", args("[1,2]"), std::optional<std::string>()},
      {"payload a number", args("3"), std::optional<std::string>()},
      {"bytes", InvokePayload::raw({}),
       pre + "command voice_open_main expected a value for key section but the IPC call used a bytes payload"},
      {"number", args(R"({"section":5})"), pre + "invalid type: integer `5`, expected a string"},
      {"boolean", args(R"({"section":true})"), pre + "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = read_optional_command_arg<std::string>(call_with("voice_open_main", c.payload), "section");
    // get_if gives null when the case holds a rejection, which leads to the other branch.
    if (auto* v = std::get_if<std::optional<std::string>>(&c.expected)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *v) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

TEST(ShellArgs, FoundValuesAreNamedAsTheReaderNamesThem) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json(nullptr), "null"},
      {json(false), "boolean `false`"},
      {json(0), "integer `0`"},
      {json(-9223372036854775807LL - 1), "integer `-9223372036854775808`"},
      {json(0.25), "floating point `0.25`"},
      {json(-0.0), "floating point `-0.0`"},
      {json("a\"b\\c\nd"), R"(string "a\"b\\c\nd")"},
      {json("\x01"), R"(string "\u{1}")"},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text) << value.dump();
}

TEST(ShellArgs, NumbersAndADecoderOfOnesOwn) {
  auto payload = args(R"({"n":-2,"u":7,"f":3,"rects":[{"x":1},"bad"]})");
  auto call = call_with("voice_set_mascot_hit_rects", payload);
  // The fallback 0 differs from each expected number, so a failed read cannot pass as a correct
  // one.
  EXPECT_EQ(read_command_arg<std::int64_t>(call, "n").value_or(0), -2);
  EXPECT_EQ(read_command_arg<std::uint64_t>(call, "u").value_or(0), 7u);
  EXPECT_EQ(read_command_arg<double>(call, "f").value_or(0), 3.0) << "integers read as floats";
  auto negative = read_command_arg<std::uint64_t>(call, "n");
  ASSERT_FALSE(negative);
  // A negative number for an unsigned type is an "invalid value", not an "invalid type": the kind
  // is right and only the range is wrong.
  EXPECT_EQ(negative.error(),
            "invalid args `n` for command `voice_set_mascot_hit_rects`: invalid value: integer `-2`, expected u64");

  // A caller's own decoder gives its own description of what it expects.
  auto rects = read_optional_command_arg_with<int>(
      call.command(), call.payload(), "rects", [](const json& v) -> dornix::base::Expected<int> {
        // Stops at the first element that is not an object: {"x":1} passes and "bad" ends the
        // loop. The decoder returns only the reason; the reader puts the key and command in front
        // of it.
        for (const auto& e : v)
          if (!e.is_object()) return dornix::base::Error{invalid_type_reason(e, "struct HitRect")};
        return static_cast<int>(v.size());
      });
  ASSERT_FALSE(rects);
  EXPECT_EQ(rects.error(),
            "invalid args `rects` for command `voice_set_mascot_hit_rects`: invalid type: string \"bad\", expected "
            "struct HitRect");
}

}  // namespace
