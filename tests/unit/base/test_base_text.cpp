// The shared codecs and the log sink: every other folder relies on these.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

using namespace dornix::base;

// Decodes one step at offset 0. The length is the number of bytes to advance, also for invalid
// input: 2 for the cut-short 0xE2 0x82, but 1 for 0xED 0xA0 0x80, whose second byte already cannot
// follow the first.
TEST(Utf8, StepsFollowTheMaximalSubpartRule) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xE2\x82", U'\uFFFD', 2, false},      // truncated: one replacement for both bytes
      {"\xED\xA0\x80", U'\uFFFD', 1, false},  // a surrogate is never valid
      {"\xC0\xAF", U'\uFFFD', 1, false},      // overlong
      {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},
      {"\x80", U'\uFFFD', 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Step step = next_utf8(c.text, 0);
    EXPECT_EQ(step.code_point, c.code_point) << c.text;
    EXPECT_EQ(step.length, c.length) << c.text;
    EXPECT_EQ(step.valid, c.valid) << c.text;
  }
  // The valid "z" after the cut-short sequence must survive; only the two bytes before it are
  // consumed by the replacement.
  EXPECT_EQ(utf8_lossy(std::string_view("a\xE2\x82z\xFF")), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

// The two directions treat bad input differently: utf16_to_utf8 refuses an unpaired surrogate with
// nullopt, while utf8_to_utf16 puts U+FFFD in place of a bad byte and carries on.
TEST(Utf16, RoundTripsAndRefusesUnpairedSurrogates) {
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  const std::u16string units = utf8_to_utf16(text);
  EXPECT_EQ(units, u"caf\u00E9 \U0001F600");
  EXPECT_EQ(utf16_to_utf8(units), text);
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00), u'a'}), std::nullopt);
  EXPECT_EQ(utf8_to_utf16("a\xFF"), u"a\uFFFD");
}

TEST(Utf16, LossyReplacesOnlyTheUnpairedSurrogates) {
  // The first two form the pair for U+1F600: 0x10000 + (0x3D << 10) + 0x200.
  const char16_t high = 0xD83D, low = 0xDE00, lone_high = 0xD800, lone_low = 0xDC00;
  const std::string smile = "\xF0\x9F\x98\x80", fffd = "\xEF\xBF\xBD";
  struct Case {
    std::u16string units;
    std::string text;
  };
  const Case cases[] = {
      {{high, low, lone_high}, smile + fffd},  // a pair, then a lone one
      {{lone_low, high, low}, fffd + smile},
      {{lone_high, high, low}, fffd + smile},  // a high one before a pair does not take its partner
      {{high, u'a', low}, fffd + "a" + fffd},
      {{low, high}, fffd + fffd},  // the wrong order pairs nothing
      {{u'x', high}, "x" + fffd},
      {u"caf\u00E9", "caf\xC3\xA9"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.text) << c.text;
    // Ties the strict converter to the lossy one: it must succeed exactly when no replacement was
    // needed. This works only while no row contains a genuine U+FFFD.
    EXPECT_EQ(utf16_to_utf8(c.units).has_value(), c.text.find(fffd) == std::string::npos) << c.text;
  }
}

TEST(Ascii, PercentDecodingTakesOnlyTwoHexDigits) {
  EXPECT_EQ(percent_decode("%69ndex%2Ehtml"), "index.html");
  // An escape without two hex digits is copied through unchanged, whether the digits are wrong or
  // the text ends early.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_FALSE(is_ascii_alpha(static_cast<char>(0xC3)));
  EXPECT_FALSE(is_ascii_digit(U'\u0663'));  // ARABIC-INDIC DIGIT THREE
}

TEST(Log, EachLineReachesTheSinkWholeFromManyThreads) {
  std::mutex m;
  std::vector<std::string> lines;
  LogSink previous = set_log_sink([&](std::string_view line) {
    // The sink does its own locking, so the vector stays intact even if the logger were to call it
    // from several threads at once.
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log("voice", "line " + std::to_string(t));
    });
  }
  // Joining before the next two calls fixes their places at 200 and 201, after the 4 * 50 lines
  // from the threads.
  for (auto& th : threads) th.join();
  log_line("error while building Dornix: x");
  log_line("two\nlines\n");
  // The sink refers to the local mutex and vector, so it must be replaced before they go out of
  // scope.
  set_log_sink(previous);
  ASSERT_EQ(lines.size(), 202u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(lines[i].rfind("[voice] line ", 0), 0u) << lines[i];
  // A missing final newline is added, while a line that already ends in one, as below, does not
  // get a second.
  EXPECT_EQ(lines[200], "error while building Dornix: x\n");
  EXPECT_EQ(lines[201], "two\nlines\n");
}

// The argument counts bytes, and each byte gives two lower-case hex digits, so 32 yields 64
// characters.
TEST(Random, TokensAreHexOfTheAskedLengthAndDiffer) {
  const std::string a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}
