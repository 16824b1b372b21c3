/*
 * Feeds text to a line cutter in pieces of different sizes and compares the lines it hands over
 * with the expected ones. The cutter gives each line to a callback; finish() has to come last,
 * because a final line without a line feed is handed over only then. A line beyond the bound gives
 * one shortened line, and its rest up to the next line feed is dropped.
 */
#include "platform/output_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dornix::platform {
namespace {

// Feeds `input` in pieces of `piece` bytes (the whole at once for 0) to a cutter with a
// bound of `bound` bytes; the lines handed over.
std::vector<std::string> cut(const std::string& input, std::size_t bound, std::size_t piece) {
  std::vector<std::string> lines;
  OutputLines cutter([&](std::vector<std::uint8_t> line) { lines.emplace_back(line.begin(), line.end()); }, bound);
  const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
  // An empty input would give a step of 0, but the loop then does not run at all.
  const std::size_t step = piece == 0 ? input.size() : piece;
  for (std::size_t at = 0; at < input.size(); at += step) cutter.feed(data + at, std::min(step, input.size() - at));
  cutter.finish();
  return lines;
}

TEST(OutputLines, CutsLinesAndKeepsAnOverlongLineOneLine) {
  const struct {
    const char* name;
    std::string input;
    std::size_t bound;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain lines, carriage return kept", "a\r\nbc\n\nlast", 8, {"a\r", "bc", "", "last"}},
      {"a line of exactly the bound", "12345678\nnext\n", 8, {"12345678", "next"}},
      {"a marker beyond the bound is no line", "12345678KELDA_AGENT_KEEP_AWAKE on\nnext\n", 8, {"12345678", "next"}},
      {"three times the bound is one line", std::string(24, 'x') + "\ny\n", 8, {std::string(8, 'x'), "y"}},
      {"an overlong last line without line feed", std::string(12, 'x'), 8, {std::string(8, 'x')}},
      // "é" is C3 A9: the bound falls between its two bytes.
      {"no cut inside a two-byte character", "abcdefg\xC3\xA9zz\nok\n", 8, {"abcdefg", "ok"}},
      {"a character that ends at the bound stays", "abcdef\xC3\xA9zz\nok\n", 8, {"abcdef\xC3\xA9", "ok"}},
      // "€" is E2 82 AC; U+1F600 is F0 9F 98 80.
      {"no cut inside a three-byte character", "abcdef\xE2\x82\xAC\n", 8, {"abcdef"}},
      {"no cut inside a four-byte character", "abcde\xF0\x9F\x98\x80\n", 8, {"abcde"}},
      {"bytes that are not UTF-8 are cut at the bound", "abcdefg\x80\x80\x80\n", 8, {"abcdefg\x80"}},
  };
  for (const auto& c : cases) {
    // Pieces of one and three bytes split lines, line feeds and multi-byte characters between
    // calls of feed(); the lines must be the same as for the whole at once.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(cut(c.input, c.bound, piece), c.lines);
    }
  }
}

TEST(OutputLines, TheRealBoundIsOneMebibyte) {
  // The padding fills the bound exactly, so the text after it belongs to the dropped rest and must
  // not appear as a line.
  const std::string padding(kMaxLineBytes, '.');
  EXPECT_EQ(cut(padding + "KELDA_AGENT_LISTENING port=8123\nafter\n", kMaxLineBytes, 65536),
            (std::vector<std::string>{padding, "after"}));
}

}  // namespace
}  // namespace dornix::platform
