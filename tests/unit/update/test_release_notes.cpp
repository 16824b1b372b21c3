/*
 * Feeds release note bodies to extract_release_notes and truncate_release_notes and compares the
 * exact text that comes back. Extraction picks the section for the requested language by its
 * heading, removes control characters, replaces invalid bytes and puts two line feeds in front of
 * a non-empty result. Truncation limits the notes to 800 characters and reports the ellipsis
 * separately. A final randomized test checks that awkward byte sequences still give valid UTF-8
 * within the length limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "update/notes.hpp"

namespace dornix::update {
namespace {

// Counts copies, not bytes: 800 copies of a four-byte character make 3200 bytes but still 800
// characters, which is the difference the length cases depend on.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct NotesCase {
  const char* name;
  // An absent body and an empty one are separate inputs, though both must give an empty block.
  std::optional<std::string> body;
  bool spanish;
  std::string expected;  // the whole block
};

const std::string kBoth = "Novedades:\n- arreglos\n- mejoras\n\nWhat's new:\n- fixes\n- improvements";
const std::string kBothEnglishFirst = "What's new:\n- fixes\n\nNovedades:\n- arreglos";

class ReleaseNotes : public ::testing::TestWithParam<NotesCase> {};

TEST_P(ReleaseNotes, Block) {
  const auto& c = GetParam();
  EXPECT_EQ(extract_release_notes(c.body, c.spanish), c.expected);
}

// A section runs from the first heading of the requested language to the next heading of the other
// language, and trailing white space is trimmed. In "text_before_closing_kept" the "##" before the
// Spanish heading therefore stays at the end of the English part. Without the wanted heading the
// whole body is used. Headings match exactly, before controls are removed, so "What's\x01 new:" is
// not found as a heading although it reads like one in the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseNotes,
    ::testing::Values(
        NotesCase{"absent", std::nullopt, false, ""}, NotesCase{"empty", std::string(""), true, ""},
        NotesCase{"white_space_only", std::string(" \t\n\u3000 "), false, ""},
        NotesCase{"controls_only", std::string("\t\r\n\x01\x7f\xc2\x85\n"), false, ""},
        NotesCase{"heading_alone", std::string("What's new:"), false, "\n\nWhat's new:"},
        NotesCase{"heading_then_other_heading", std::string("What's new:Novedades: x"), false, "\n\nWhat's new:"},
        NotesCase{"spanish_first_spanish", kBoth, true, "\n\nNovedades:\n- arreglos\n- mejoras"},
        NotesCase{"spanish_first_english", kBoth, false, "\n\nWhat's new:\n- fixes\n- improvements"},
        NotesCase{"english_first_english", kBothEnglishFirst, false, "\n\nWhat's new:\n- fixes"},
        NotesCase{"english_first_spanish", kBothEnglishFirst, true, "\n\nNovedades:\n- arreglos"},
        NotesCase{"no_marker_whole_body", std::string("Novedades:\n- solo"), false, "\n\nNovedades:\n- solo"},
        NotesCase{"marker_other_case", std::string("what's new: x"), false, "\n\nwhat's new: x"},
        NotesCase{"typographic_apostrophe", std::string("intro What\u2019s new: x"), false,
                  "\n\nintro What\u2019s new: x"},
        NotesCase{"text_before_marker_dropped", std::string("## What's new:\n- a"), false, "\n\nWhat's new:\n- a"},
        NotesCase{"text_before_closing_kept", std::string("What's new:\n- a\n## Novedades:\n- b"), false,
                  "\n\nWhat's new:\n- a\n##"},
        NotesCase{"second_marker_stays", std::string("What's new: a What's new: b"), false,
                  "\n\nWhat's new: a What's new: b"},
        NotesCase{"marker_broken_by_control", std::string("x What's\x01 new: y"), false, "\n\nx What's new: y"},
        NotesCase{"crlf_and_tab", std::string("a\r\nb\rc\td"), false, "\n\na\nbcd"},
        NotesCase{"next_line_removed",
                  std::string("a\xc2\x85"
                              "b"),
                  false, "\n\nab"},
        NotesCase{"separators_stay", std::string("a\u2028b\u2029c"), false, "\n\na\u2028b\u2029c"},
        NotesCase{"leading_bom_stays", std::string("\ufeffhola"), false, "\n\n\ufeffhola"},
        NotesCase{"bom_before_marker_dropped", std::string("\ufeffWhat's new: x"), false, "\n\nWhat's new: x"},
        NotesCase{"leading_line_feeds_trimmed", std::string("\n\n\nnotes"), false, "\n\nnotes"},
        // Removing the NUL must not join the two invalid bytes into U+0087.
        NotesCase{"invalid_bytes_around_a_control", std::string("\xc2\x00\x87", 3), false, "\n\n\ufffd\ufffd"},
        NotesCase{"invalid_bytes_around_a_tab", std::string("a\xe2\x80\t\x85z"), false, "\n\na\ufffd\ufffdz"},
        NotesCase{"truncated_sequence_kept_as_one", std::string("a\xf0\x9f\x98z"), false, "\n\na\ufffdz"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CutCase {
  const char* name;
  // The notes here carry no leading blank line, since truncation is called directly and not
  // through the block builder.
  std::string notes;
  std::string expected_text;
  bool cut;
};

class TruncateNotes : public ::testing::TestWithParam<CutCase> {};

TEST_P(TruncateNotes, Cut) {
  const auto& c = GetParam();
  auto result = truncate_release_notes(c.notes);
  EXPECT_EQ(result.text, c.expected_text);
  // The ellipsis comes back apart from the text, so the expected text can be compared without it
  // and an uncut result has an empty suffix.
  EXPECT_EQ(result.suffix, c.cut ? "\u2026" : "");
}

// Text of up to 800 characters passes whole. Longer text is cut at the last line feed among the
// first 800, or at 800 if there is none. "abcde\n" plus 795 letters is 801 characters, so the cut
// falls at the line feed and leaves "abcde". With "ab\n\n" the second line feed is the cut, so the
// first one stays. A line feed in position 801 is too late to count. Characters are code points,
// so a combining accent can be separated from its letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateNotes,
    ::testing::Values(CutCase{"exactly_800", repeat("a", 800), repeat("a", 800), false},
                      CutCase{"800_two_byte_chars", repeat("\u00e9", 800), repeat("\u00e9", 800), false},
                      CutCase{"800_astral_chars", repeat("\U0001F600", 800), repeat("\U0001F600", 800), false},
                      CutCase{"801_no_line_feed", repeat("a", 801), repeat("a", 800), true},
                      CutCase{"801_astral", repeat("\U0001F600", 801), repeat("\U0001F600", 800), true},
                      CutCase{"line_feed_after_fifth", "abcde\n" + repeat("x", 795), "abcde", true},
                      CutCase{"blank_line_before_cut", "ab\n\n" + repeat("x", 797), "ab\n", true},
                      CutCase{"spaces_before_cut_stay", "ab  \n" + repeat("x", 797), "ab  ", true},
                      CutCase{"line_feed_801st_ignored", repeat("a", 800) + "\nb", repeat("a", 800), true},
                      CutCase{"separator_is_no_cut", "ab\u2028" + repeat("x", 799), "ab\u2028" + repeat("x", 797),
                              true},
                      CutCase{"combining_mark_split", repeat("a", 799) + "e\u0301", repeat("a", 799) + "e", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseNotesBlock, LongNotesEndWithTheEllipsisInsideTheBlock) {
  const std::string block = extract_release_notes("What's new:\n" + repeat("z", 900), false);
  // The heading's line feed is the only one within the first 800 characters, so the cut falls
  // there and none of the long line survives.
  EXPECT_EQ(block, "\n\nWhat's new:\u2026");
  // Two leading line feeds, 800 letters and the ellipsis make 803, the longest block possible.
  EXPECT_EQ(count_chars(extract_release_notes(repeat("z", 900), false)), 803u);
}

// Bodies glued from pieces that can meet badly (lead bytes, continuations, controls, markers):
// whatever the input, the block is valid UTF-8 that keeps no control but the line feed.
TEST(ReleaseNotesBlock, AnyBodyGivesValidTextWithoutControls) {
  // The pieces are fragments on purpose: "\xc2" followed by "\x87" forms a valid control
  // character, while a NUL between them must not let them join up after it is removed. The first
  // piece needs an explicit length because a NUL would otherwise end the string.
  const std::vector<std::string> pieces = {std::string("\0", 1),
                                           "\xc2",
                                           "\x87",
                                           "\x85",
                                           "\xe2\x80",
                                           "\xf0\x9f",
                                           "\x9f",
                                           "\x7f",
                                           "\t",
                                           "\r",
                                           "\n",
                                           "What's new:",
                                           "Novedades:",
                                           "a",
                                           " ",
                                           "\u00e9",
                                           "\U0001F600",
                                           "\xed\xa0\x80",
                                           "\xff"};
  // A fixed seed gives the same bodies on each run, so a failure can be reproduced.
  std::mt19937 rng(18);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    // The count is drawn once and lies between 0 and 11, so empty bodies occur too.
    for (int n = rng() % 12; n > 0; --n) body += pieces[rng() % pieces.size()];
    for (const bool spanish : {false, true}) {
      const std::string block = extract_release_notes(body, spanish);
      ASSERT_TRUE(base::is_valid_utf8(block)) << ::testing::PrintToString(body);
      ASSERT_LE(count_chars(block), 803u);
      // Starts behind the two line feeds that open a non-empty block. An empty block skips the
      // loop, since 2 is already past its end.
      for (std::size_t i = 2; i < block.size();) {
        const auto step = base::next_utf8(block, i);
        const char32_t c = step.code_point;
        ASSERT_FALSE((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f)) << ::testing::PrintToString(body);
        // Advances by whole characters, so a continuation byte in the range 0x80 to 0x9f is not
        // mistaken for a control character.
        i += step.length;
      }
    }
  }
}

}  // namespace
}  // namespace dornix::update
