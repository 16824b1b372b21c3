// The backend's output line protocol and the text helpers under it.
#include <gtest/gtest.h>

#include "app/sidecar_protocol.hpp"
#include "base/text.hpp"

using namespace dornix::app;

namespace {

// One row of the table. The fields on and port_text are compared only for their own kind, so the
// other rows can leave them at their defaults.
struct LineCase {
  const char* name;
  std::string line;
  int kind;  // 0 none, 1 keep-awake, 2 listening
  bool on = false;
  std::string port_text = "";
};

class StdoutLines : public ::testing::TestWithParam<LineCase> {};

// The variant's index is asserted first because std::get on the wrong alternative throws. The port
// text is compared as text: "8123/app" is still a listening marker here, and it is parse_port that
// refuses it as a number.
TEST_P(StdoutLines, Parse) {
  const auto& c = GetParam();
  StdoutLine r = parse_stdout_line(c.line);
  ASSERT_EQ(static_cast<int>(r.index()), c.kind);
  if (c.kind == 1) EXPECT_EQ(std::get<KeepAwakeMarker>(r).on, c.on);
  if (c.kind == 2) EXPECT_EQ(std::get<ListeningMarker>(r).port_text, c.port_text);
}

// White space, Unicode kinds included, is trimmed around the line and around the value, but the
// blank after KEEP_AWAKE is part of the marker, so a tab there does not match. The lambda at the
// end turns each row's name into a test name, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Protocol, StdoutLines,
    ::testing::Values(LineCase{"listening", "KELDA_AGENT_LISTENING port=8123", 2, false, "8123"},
                      LineCase{"listening_padded", "  KELDA_AGENT_LISTENING port= 8123 \r", 2, false, "8123"},
                      LineCase{"listening_plus", "KELDA_AGENT_LISTENING port=+8123", 2, false, "+8123"},
                      LineCase{"listening_path", "KELDA_AGENT_LISTENING port=8123/app", 2, false, "8123/app"},
                      LineCase{"listening_empty", "KELDA_AGENT_LISTENING port=", 2, false, ""},
                      LineCase{"listening_unicode_space", "\u3000KELDA_AGENT_LISTENING port=\u00a08123\u2029", 2, false,
                               "8123"},
                      LineCase{"listening_lowercase", "kelda_agent_listening port=8123", 0},
                      LineCase{"listening_not_at_start", "x KELDA_AGENT_LISTENING port=8123", 0},
                      LineCase{"on", "KELDA_AGENT_KEEP_AWAKE on", 1, true},
                      LineCase{"off_padded", "KELDA_AGENT_KEEP_AWAKE    off  ", 1, false},
                      LineCase{"on_caps", "KELDA_AGENT_KEEP_AWAKE ON", 0},
                      LineCase{"marker_without_blank", "KELDA_AGENT_KEEP_AWAKE", 0},
                      LineCase{"marker_tab_on", "KELDA_AGENT_KEEP_AWAKE\ton", 0},
                      LineCase{"empty_value", "KELDA_AGENT_KEEP_AWAKE ", 0},
                      LineCase{"other_word", "KELDA_AGENT_KEEP_AWAKE yes", 0},
                      LineCase{"invalid_utf8", "KELDA_AGENT_KEEP_AWAKE o\xffn", 0}, LineCase{"plain", "hello", 0},
                      LineCase{"blank", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One leading plus and leading zeros are accepted, and 0 is a valid result distinct from nullopt.
// Values above 65535 are refused rather than wrapped, even with twenty digits. Blanks are not
// skipped here; parse_stdout_line has already trimmed the ends.
TEST(Port, Parse) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  for (const Case& c :
       {Case{"8123", 8123}, Case{"+8123", 8123}, Case{"08123", 8123}, Case{"0", 0}, Case{"65535", 65535},
        Case{"65536", std::nullopt}, Case{"70000", std::nullopt}, Case{"-1", std::nullopt}, Case{"+", std::nullopt},
        Case{"-", std::nullopt}, Case{"", std::nullopt}, Case{"8123/app", std::nullopt}, Case{"++1", std::nullopt},
        Case{"1 2", std::nullopt}, Case{"99999999999999999999", std::nullopt}})
    EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

// Only trailing white space is removed. "  two blanks \r\n" keeps its two leading blanks after the
// tag's own one, and a line of nothing but white space still prints the bare tag.
TEST(StderrEcho, Format) {
  EXPECT_EQ(format_stderr_echo("  two blanks \r\n"), "[sidecar]   two blanks\n");
  EXPECT_EQ(format_stderr_echo(""), "[sidecar] \n");
  EXPECT_EQ(format_stderr_echo(" \t "), "[sidecar] \n");
  EXPECT_EQ(format_stderr_echo("KELDA_AGENT_KEEP_AWAKE on"), "[sidecar] KELDA_AGENT_KEEP_AWAKE on\n");
  EXPECT_EQ(format_stderr_echo("bad \xff byte"), "[sidecar] bad \xEF\xBF\xBD byte\n");
}

TEST(Text, Utf8Lossy) {
  using dornix::base::utf8_lossy;
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(dornix::base::utf8_lossy("plain"), "plain");
  EXPECT_EQ(dornix::base::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(dornix::base::utf8_lossy("\xC3"), r);
  // The literal is split because a hex escape takes every hex digit that follows, so "\x80b" would
  // be read as a single escape.
  EXPECT_EQ(dornix::base::utf8_lossy("a\x80"
                                     "b"),
            "a" + r + "b");
  EXPECT_EQ(dornix::base::utf8_lossy("\xE2\x82"), r);              // a cut-short sequence is one replacement
  EXPECT_EQ(dornix::base::utf8_lossy("\xED\xA0\x80"), r + r + r);  // surrogates are not UTF-8
  EXPECT_EQ(dornix::base::utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // 0xF4 0x90 would lie beyond U+10FFFF, so the first byte cannot start a sequence and each of the
  // four bytes is replaced on its own.
  EXPECT_EQ(dornix::base::utf8_lossy("\xF4\x90\x80\x80"), r + r + r + r);
}

}  // namespace
