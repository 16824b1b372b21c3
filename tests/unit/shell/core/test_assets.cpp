/*
 * Checks how the shell finds and serves its embedded web assets, from the hash up to a whole
 * request. A path is hashed with SipHash-1-3, the hash picks a displacement pair, the pair gives
 * one slot, and the slot's path is compared before its Brotli body is decoded. The tests take
 * those stages in turn, first with fixed numbers, then on the table compiled into the program,
 * then on small tables that a fixture lays out with the generator's own planner. The last test
 * runs the build tool as a separate process and compares two outputs. Tables refer to storage they
 * don't own, so the data behind a table must outlive it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/siphash.hpp"
#include "context/assets_data.hpp"
#include "shell/core/assets.hpp"

namespace {

using dornix::shell::AssetEntry;
using dornix::shell::AssetTable;
using dornix::shell::Displacement;
using dornix::shell::PageHashes;
using dornix::shell::PerfectHashMap;

namespace fs = std::filesystem;

// The two iterators select the range constructor, so each char is converted to one byte and
// embedded zeros survive.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A file that can't be opened yields an empty vector, not an error, so callers notice a missing
// file by size or content. Stream-buffer iterators take the raw bytes; formatted extraction would
// skip whitespace.
std::vector<std::uint8_t> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the page from the source tree at run time, which lets the tests compare the embedded copy
// with the current file. Editing the page without regenerating the embedded table makes them
// disagree.
std::vector<std::uint8_t> loading_page_on_disk() {
  return read_file(fs::path(DORNIX_SOURCE_DIR) / "loading-dist" / "index.html");
}

// Compresses in one call at quality 11 with a 22-bit window. The check is EXPECT because ASSERT
// returns void and can't be used in a function that returns a value.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  // In and out: it enters as the buffer's capacity and leaves as the number of bytes written,
  // which the resize below cuts the buffer to.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// ---------------------------------------------------------------------------------------------
// SipHash-1-3, 128-bit output. Expected words come from an independent reference written for
// these tests, itself checked against the published SipHash-2-4 vectors (64- and 128-bit).

TEST(SipHash13, KnownAnswers) {
  struct Case {
    std::size_t length;  // message is the bytes 00, 01, ... length-1
    std::uint64_t h1, h2;
  };
  // SipHash eats 8-byte words and puts the leftover bytes in a last block, so the lengths sit
  // around those borders: 7, 8 and 9, then 15, 16 and 17. Length 63 gives seven full words and the
  // longest possible tail of seven bytes.
  const Case cases[] = {
      {0, 0xbea58827b2bc7ee7ULL, 0x013030dd6adb62fdULL},  {1, 0xa8edd36004376ffcULL, 0x63f02f2bcc73055eULL},
      {7, 0xc3e0aaf223b98410ULL, 0x77ab4808c82e2fa6ULL},  {8, 0xb4dae3d5e1fe12aaULL, 0x99c7f935ab164f72ULL},
      {9, 0x9439f32c04b8dd81ULL, 0x427c1394000e72f4ULL},  {15, 0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL},
      {16, 0xeb8e511557d9a8d0ULL, 0x93179e3df8b013b5ULL}, {17, 0x8d66bb3ff9264123ULL, 0xecf7bdfee8125197ULL},
      {63, 0x6f42fe4ee300584cULL, 0xad6052a70a6b9f07ULL},
  };
  // The key bytes 00 to 0f read as two little-endian words, so k0 ends in 00 and k1 in 08.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> message(c.length);
    for (std::size_t i = 0; i < c.length; ++i) message[i] = static_cast<std::uint8_t>(i);
    const auto h = dornix::base::siphash13_128(k0, k1, message);
    EXPECT_EQ(h.h1, c.h1) << "length " << c.length;
    EXPECT_EQ(h.h2, c.h2) << "length " << c.length;
  }
}

TEST(SipHash13, KeyedAsTheAssetTableKeysIt) {
  // Here the first key word is zero and the second is the table's hash key. The empty message is
  // included because an empty request path is hashed like any other.
  struct Case {
    std::string_view message;
    std::uint64_t h1, h2;
  };
  const Case cases[] = {
      {"/index.html", 0x67e90f015ba0187fULL, 0x8e34b778be836062ULL},
      {"index.html", 0x5da01c03ecbda4eeULL, 0x16618f7ae176e083ULL},
      {"", 0x10fd2c74887d5117ULL, 0x5f63b105609ddb8dULL},
  };
  for (const Case& c : cases) {
    const auto h = dornix::base::siphash13_128(0, 0xe207de9eb6020399ULL, c.message);
    EXPECT_EQ(h.h1, c.h1) << c.message;
    EXPECT_EQ(h.h2, c.h2) << c.message;
    // Splits the 128 bits into the three 32-bit parts the map works with. For "/index.html" h1 is
    // 0x67e90f015ba0187f, so g is 0x67e90f01 and f1 is 0x5ba0187f; f2 is the low half of h2,
    // 0xbe836062. The high half of h2 is not used.
    const auto parts = dornix::shell::key_hashes(0xe207de9eb6020399ULL, c.message);
    EXPECT_EQ(parts.g, static_cast<std::uint32_t>(c.h1 >> 32));
    EXPECT_EQ(parts.f1, static_cast<std::uint32_t>(c.h1));
    EXPECT_EQ(parts.f2, static_cast<std::uint32_t>(c.h2));
  }
}

TEST(PerfectHashMap, IndexWrapsIn32BitsAndPairIsPickedByG) {
  struct Case {
    dornix::shell::KeyHashes h;
    Displacement d;
    std::size_t entries, index;
  };
  // The slot is (second displacement + first displacement * f1 + f2) cut to 32 bits, then taken
  // modulo the entry count. In 64-bit arithmetic the first row would give 8 and the second 3, so
  // both rows fail if the sum is widened.
  const Case cases[] = {
      {{0, 0xffffffffu, 5}, {2, 3}, 10, 6},  // 3 + 2*(2^32-1) + 5 wraps to 6
      {{0, 7, 0xfffffffeu}, {1, 2}, 5, 2},   // 2 + 7 + (2^32-2) wraps to 7
      {{0, 123, 456}, {0, 0}, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(dornix::shell::displaced_index(c.h, c.d, c.entries), c.index);

  // "/index.html" under the shipped key: g % 3 picks the middle pair, which puts it at slot 1
  // (slot 5 without the 32-bit wrap, slot 5 with the first pair).
  const Displacement pairs[] = {{1, 2}, {3, 4}, {0xfffffff0u, 7}};
  // Seven entries with three pairs: g is 0x67e90f01, which leaves 1 modulo 3, so {3, 4} applies.
  // The sum 4 + 3 * 0x5ba0187f + 0xbe836062 wraps to 0xd163a9e3, and that leaves 1 modulo 7.
  std::vector<PageHashes> entries(7);
  // Fills the other slots with a path that is never asked for, so a hit can come from the one slot
  // under test alone.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].path = "/other";
  entries[1].path = "/index.html";
  // The map refers to pairs and entries without copying them. That is why find can return a
  // pointer into the vector, and why the path edits below are seen without building the map again.
  const PerfectHashMap<PageHashes> map{0xe207de9eb6020399ULL, pairs, entries};
  EXPECT_EQ(map.find("/index.html"), &entries[1]);
  entries[1].path = "/other";
  // Slot 5 is where a wrong computation would look, by a missing wrap or by the first pair. The
  // null result therefore also rules out a search through the remaining slots.
  entries[5].path = "/index.html";
  EXPECT_EQ(map.find("/index.html"), nullptr) << "only the computed slot is compared";
}

// ---------------------------------------------------------------------------------------------
// The table compiled into the program.

TEST(EmbeddedAssetTable, HoldsOnlyTheLoadingPage) {
  const AssetTable table = dornix::context::embedded_asset_table();
  EXPECT_EQ(table.assets().hash_key, 0xe207de9eb6020399ULL);
  // ASSERT, because the next line reads element 0 and would run past an empty list.
  ASSERT_EQ(table.assets().displacements.size(), 1u);
  // With a single entry each index is taken modulo 1, so a zero pair is enough to send any key to
  // slot 0.
  EXPECT_EQ(table.assets().displacements[0], (Displacement{0, 0}));
  EXPECT_TRUE(table.global_hashes().empty());
  EXPECT_EQ(table.page_hashes().hash_key, 0xe207de9eb6020399ULL);
  EXPECT_TRUE(table.page_hashes().displacements.empty());
  EXPECT_TRUE(table.page_hashes().entries.empty());

  const auto listed = table.list_assets();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "/index.html");
  // Stored compressed: smaller than the page, and a stock decoder turns it back into the page.
  const auto page = loading_page_on_disk();
  // Pins the page's exact size, which also catches an unreadable file, since that would come back
  // with size 0.
  ASSERT_EQ(page.size(), 855u);
  EXPECT_LT(listed[0].second.size(), page.size());
  // The 64 spare bytes leave room for a stream that decodes to slightly more than the page. Such a
  // mismatch then shows up in the comparison below instead of as a decoder failure for lack of
  // space.
  std::vector<std::uint8_t> decoded(page.size() + 64);
  std::size_t decoded_size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(listed[0].second.size(), listed[0].second.data(), &decoded_size, decoded.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  decoded.resize(decoded_size);
  EXPECT_EQ(decoded, page);
}

// The table has one slot, so each of these paths lands on the same entry and the comparison of the
// full path is what tells a hit from a miss.
TEST(EmbeddedAssetTable, LookUpMatchesOnlyTheExactPath) {
  const AssetTable table = dornix::context::embedded_asset_table();
  const auto page = loading_page_on_disk();
  const auto first = table.lookup_asset("/index.html");
  const auto second = table.lookup_asset("/index.html");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, page);
  EXPECT_EQ(*second, *first);
  // Both results are still alive here, so equal pointers would mean a shared buffer and not a
  // reused allocation.
  EXPECT_NE(first->data(), second->data()) << "each call decodes into its own buffer";

  // The explicit length 12 keeps the trailing zero byte as part of the path, which is 11
  // characters without it. A comparison that stops at the first zero would wrongly match.
  const std::string_view misses[] = {
      "index.html",   "/INDEX.HTML", "/index.htm", "", "/index.html/", std::string_view("/index.html\0", 12),
      "//index.html", "/index.htmlx"};
  for (const std::string_view path : misses) {
    EXPECT_FALSE(table.lookup_asset(path).has_value()) << "path '" << path << "'";
  }
}

// Content hashes come from maps of their own, which are empty in this table; a page that exists as
// an asset gets an empty result just like one that doesn't.
TEST(EmbeddedAssetTable, NoContentHashesForAnyPage) {
  const AssetTable table = dornix::context::embedded_asset_table();
  for (const std::string_view page : {"/index.html", "index.html", "", "/other.html"})
    EXPECT_TRUE(table.content_hashes(page).empty()) << page;
}

TEST(EmbeddedAssetTable, EveryRequestOfTheOriginGetsTheLoadingPage) {
  const AssetTable table = dornix::context::embedded_asset_table();
  const auto page = loading_page_on_disk();
  // Mixes ordinary paths, an escape that decodes to the stored name (%69 is 'i'), encoded dots, an
  // encoded zero byte and broken escapes such as "/%zz" and "/%". Whatever does not name an entry
  // ends at the index page, so none of them may yield an empty result.
  for (const std::string_view request : {"/", "", "/index.html", "/index", "/nothing/here", "/%69ndex.html",
                                         "/index.html/", "/%2e%2e/%2e%2e/etc/passwd", "/a%00b", "/%zz", "/%"}) {
    const auto response = dornix::shell::resolve_asset_request(table, request);
    ASSERT_TRUE(response.has_value()) << request;
    EXPECT_EQ(response->body, page) << request;
    EXPECT_EQ(response->content_type, "text/html") << request;
  }
}

// ---------------------------------------------------------------------------------------------
// The loading page itself.

TEST(LoadingPage, CarriesItsElementsAndNothingActive) {
  const std::string page = text_of(loading_page_on_disk());
  ASSERT_EQ(page.size(), 855u);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_EQ(page.find('\r'), std::string::npos);

  // Needles are matched byte for byte, spacing included, so reformatting the page's styles needs a
  // matching change here. The bytes e2 80 a6 are the single ellipsis character; the list of absent
  // strings rules out three separate dots.
  const std::string_view present[] = {
      "<html lang=\"es\">",
      "<meta charset=\"utf-8\">",
      "<title>Dornix</title>",
      "<p>Iniciando Dornix\xe2\x80\xa6</p>",
      "<div class=\"box\">",
      "<div class=\"dot\"></div>",
      "<!--",
      "127.0.0.1",
      "height: 100%",
      "justify-content: center",
      "font-family: -apple-system, system-ui, sans-serif",
      "#0a0a0a",
      "#9ca3af",
      "#6366f1",
      "border-radius: 50%",
      "display: inline-block",
      "pulse 1.2s ease-in-out infinite",
      "@keyframes pulse { 0%, 100% { opacity: .3; } 50% { opacity: 1; } }",
  };
  for (const std::string_view needle : present) EXPECT_NE(page.find(needle), std::string::npos) << needle;

  const std::string_view absent[] = {"<script", "<link", "<img",   "http-equiv",
                                     "@import", "url(",  "onload", "Dornix..."};
  for (const std::string_view needle : absent) EXPECT_EQ(page.find(needle), std::string::npos) << needle;

  // Document order: head before body, the comment first in the body, the dot before the text.
  const auto at = [&](std::string_view needle) { return page.find(needle); };
  EXPECT_LT(at("<meta charset"), at("<title>"));
  EXPECT_LT(at("<title>"), at("<style>"));
  EXPECT_LT(at("</head>"), at("<body>"));
  EXPECT_LT(at("<body>"), at("<!--"));
  EXPECT_LT(at("-->"), at("<div class=\"box\">"));
  EXPECT_LT(at("<div class=\"dot\">"), at("<p>"));
}

// ---------------------------------------------------------------------------------------------
// Tables built over the tests' own data.

// Owns the paths and bodies that a table refers to; laid out with the same generator that the
// build uses, so the look-up and the generator must agree for these to pass.
class TableFixture {
 public:
  struct Asset {
    std::string path;
    std::vector<std::uint8_t> body;  // stored as given, compressed or not
  };

  // Keys are views into assets_, so the assets must already be in the member and must not change
  // afterwards. The planner answers with one slot per key, in key order: slot_of[i] is where asset
  // i goes.
  explicit TableFixture(std::vector<Asset> assets) : assets_(std::move(assets)) {
    std::vector<std::string_view> keys;
    for (const Asset& a : assets_) keys.push_back(a.path);
    auto layout = dornix::shell::plan_perfect_hash(keys, 0xe207de9eb6020399ULL);
    // ASSERT can't be used in a constructor. On failure this records the error and leaves the
    // default table, which finds nothing, so the test that uses it fails as well.
    EXPECT_TRUE(layout.has_value());
    if (!layout) return;
    // The layout is local to the constructor while the table keeps referring to the pairs, so they
    // move into a member that lives as long as the table.
    displacements_ = layout->displacements;
    entries_.resize(assets_.size());
    for (std::size_t i = 0; i < assets_.size(); ++i) entries_[layout->slot_of[i]] = {assets_[i].path, assets_[i].body};
    table_ = AssetTable(PerfectHashMap<AssetEntry>{layout->hash_key, displacements_, entries_}, {}, {});
  }
  // A copied fixture's table would still refer to the vectors of the original. Deleting the copy
  // operations also keeps the compiler from generating moves.
  TableFixture(const TableFixture&) = delete;
  TableFixture& operator=(const TableFixture&) = delete;

  const AssetTable& table() const { return table_; }
  // Keeps the entries and drops the pairs, which leaves a populated map with no way to compute a
  // slot. The returned table refers to entries_, so the fixture must outlive it.
  AssetTable without_displacements() const {
    return AssetTable(PerfectHashMap<AssetEntry>{table_.assets().hash_key, {}, entries_}, {}, {});
  }

 private:
  std::vector<Asset> assets_;
  std::vector<Displacement> displacements_;
  std::vector<AssetEntry> entries_;
  // Declared last and so destroyed first, before the vectors it refers to.
  AssetTable table_;
};

TEST(AssetTable, WithoutDisplacementsFindsNothing) {
  TableFixture fixture({{"/index.html", brotli("<p>page</p>")}});
  // Proves that the entry is found and decodes with its pairs in place, so the misses below can
  // only come from taking the pairs away.
  ASSERT_TRUE(fixture.table().lookup_asset("/index.html").has_value());
  const AssetTable empty = fixture.without_displacements();
  for (const std::string_view path : {"/index.html", "", "index.html"}) {
    EXPECT_FALSE(empty.lookup_asset(path).has_value()) << path;
    EXPECT_FALSE(dornix::shell::resolve_asset_request(empty, path).has_value()) << path;
  }
  EXPECT_FALSE(AssetTable().lookup_asset("/index.html").has_value());
}

TEST(AssetTable, BodyThatDoesNotDecodeCompletelyGivesNothing) {
  // A long run compresses to very little, so the good stream also covers a body that grows far
  // beyond its stored size.
  const std::string text(3000, 'x');
  const std::vector<std::uint8_t> good = brotli(text + "<p>tail</p>");
  // Guards the cut bodies below: half of the stream and the stream less one byte must be real,
  // non-empty prefixes.
  ASSERT_GT(good.size(), 8u);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"first byte only", {good.begin(), good.begin() + 1}},
      {"half", {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)}},
      {"last byte missing", {good.begin(), good.end() - 1}},
      {"not brotli", bytes_of("<!doctype html><p>plain</p>")},
  };
  // The stream itself is complete here and only the extra byte is wrong. Decoding must use up the
  // stored body exactly, not merely reach the end of the stream.
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x00);
  cases.push_back({"bytes after the stream", trailing});

  for (const Case& c : cases) {
    TableFixture fixture({{"/index.html", c.body}});
    EXPECT_FALSE(fixture.table().lookup_asset("/index.html").has_value()) << c.name;
  }
  // A body that decodes to far more than its stored size comes back whole.
  TableFixture fixture({{"/index.html", good}});
  const auto decoded = fixture.table().lookup_asset("/index.html");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(text_of(*decoded), text + "<p>tail</p>");
}

TEST(AssetTable, RequestFallbacksPickTheRightEntry) {
  TableFixture fixture({
      {"/index.html", brotli("root")},
      {"/about.html", brotli("about")},
      {"/docs/index.html", brotli("docs")},
      {"/docs/intro.html", brotli("intro")},
      {"/style.css", brotli("css")},
      {"/100%.txt", brotli("percent")},
      {"/a b.js", brotli("space")},
  });
  struct Case {
    std::string_view request, body, content_type;
  };
  // The path is percent-decoded and a trailing slash ignored, then the name is tried as it stands,
  // with ".html" and with "/index.html" added, and last comes the root index. So "/docs" reaches
  // "/docs/index.html", while "/style" falls to the root because ".css" is not among the
  // additions. Case is kept and ".." is not resolved. A broken escape stays literal, so
  // "/100%.txt" and "/100%25.txt" name the same entry.
  const Case cases[] = {
      {"/", "root", "text/html"},
      {"", "root", "text/html"},
      {"/about", "about", "text/html"},
      {"/about/", "about", "text/html"},
      {"/%61bout.html", "about", "text/html"},
      {"/docs", "docs", "text/html"},
      {"/docs/", "docs", "text/html"},
      {"/docs/intro", "intro", "text/html"},
      {"/style.css", "css", "text/css"},
      {"/style", "root", "text/html"},
      {"/100%.txt", "percent", "application/octet-stream"},
      {"/100%25.txt", "percent", "application/octet-stream"},
      {"/a%20b.js", "space", "text/javascript"},
      {"/ABOUT", "root", "text/html"},
      {"/docs/../about.html", "root", "text/html"},
      {"/missing/page", "root", "text/html"},
  };
  for (const Case& c : cases) {
    const auto response = dornix::shell::resolve_asset_request(fixture.table(), c.request);
    ASSERT_TRUE(response.has_value()) << c.request;
    EXPECT_EQ(text_of(response->body), c.body) << c.request;
    // The type follows the entry that was found, not the request: "/about" has no extension and is
    // still text/html.
    EXPECT_EQ(response->content_type, c.content_type) << c.request;
  }
}

TEST(AssetTable, RequestWithoutAnyMatchIsNotFound) {
  // Without an index page the last fallback has nothing to return, so unmatched requests come back
  // empty. The "/about" check at the end shows that the other fallbacks still work on this table.
  TableFixture fixture({{"/about.html", brotli("about")}, {"/app.js", brotli("js")}});
  for (const std::string_view request : {"/", "/missing", "/index.html"})
    EXPECT_FALSE(dornix::shell::resolve_asset_request(fixture.table(), request).has_value()) << request;
  EXPECT_TRUE(dornix::shell::resolve_asset_request(fixture.table(), "/about").has_value());
}

TEST(AssetContentType, ByExtension) {
  struct Case {
    std::string_view path, type;
  };
  // The extension counts only in the last path segment, after a dot: "/html" and "/dir.css/file"
  // have none. Unknown extensions such as ".txt" get the generic binary type.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.css", "text/css"},
      {"/app.js", "text/javascript"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/notes.txt", "application/octet-stream"},
      {"/html", "application/octet-stream"},
      {"/dir.css/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(dornix::shell::asset_content_type(c.path), c.type) << c.path;
}

// ---------------------------------------------------------------------------------------------
// The perfect-hash generator.

TEST(PlanPerfectHash, EveryKeyLandsOnItsOwnSlot) {
  for (const std::size_t count : {1u, 2u, 5u, 6u, 31u, 300u}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("/assets/file-" + std::to_string(i) + ".js");
    // The views are taken once names is complete. Taken inside the loop they would dangle as soon
    // as push_back reallocated the strings.
    const std::vector<std::string_view> keys(names.begin(), names.end());
    const auto layout = dornix::shell::plan_perfect_hash(keys, 0xe207de9eb6020399ULL);
    ASSERT_TRUE(layout.has_value()) << count;
    ASSERT_EQ(layout->slot_of.size(), count);

    std::vector<PageHashes> entries(count);
    // If two keys were given the same slot, the later would overwrite the earlier, and the look-up
    // of the earlier one would then return null.
    for (std::size_t i = 0; i < count; ++i) entries[layout->slot_of[i]].path = keys[i];
    // Uses the hash key from the layout, not the constant passed in, because the displacements
    // hold only for the key they were planned with.
    const PerfectHashMap<PageHashes> map{layout->hash_key, layout->displacements, entries};
    for (std::size_t i = 0; i < count; ++i) {
      const PageHashes* found = map.find(keys[i]);
      ASSERT_NE(found, nullptr) << keys[i];
      EXPECT_EQ(found - entries.data(), static_cast<std::ptrdiff_t>(layout->slot_of[i]));
    }
    EXPECT_EQ(map.find("/assets/file-x.js"), nullptr);

    // The same keys must give the same layout each time, or two builds of the same assets would
    // produce different generated sources.
    const auto again = dornix::shell::plan_perfect_hash(keys, 0xe207de9eb6020399ULL);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->hash_key, layout->hash_key) << count;
    EXPECT_EQ(again->displacements, layout->displacements) << count;
    EXPECT_EQ(again->slot_of, layout->slot_of) << count;
  }
}

TEST(PlanPerfectHash, SingleKeyKeepsTheFirstKeyAndAZeroPair) {
  const std::string_view keys[] = {"/index.html"};
  const auto layout = dornix::shell::plan_perfect_hash(keys, 0xe207de9eb6020399ULL);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->hash_key, 0xe207de9eb6020399ULL);
  EXPECT_EQ(layout->displacements, (std::vector<Displacement>{{0, 0}}));
}

TEST(PlanPerfectHash, EmptyAndRepeatedKeys) {
  // No keys is a valid input with an empty layout, not a failure. A repeated key is a failure:
  // equal strings hash alike, so no displacement can separate them.
  const auto none = dornix::shell::plan_perfect_hash({}, 7);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->displacements.empty());
  const std::string_view repeated[] = {"/a", "/b", "/a"};
  EXPECT_FALSE(dornix::shell::plan_perfect_hash(repeated, 7).has_value());
}

// ---------------------------------------------------------------------------------------------
// The build tool, run on a folder of several files.

TEST(AssetGenerator, OutputIsDeterministicAndCoversEveryFile) {
  const fs::path tool = fs::path(DORNIX_BIN_DIR) / ".." / "tools" / "dornix_asset_gen";
  // The tool is a separate build target, so a tree without it skips this test instead of failing.
  if (!fs::exists(tool)) GTEST_SKIP() << "tool not built: " << tool;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path work = fs::temp_directory_path() / ("dornix_asset_gen_test_" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "in" / "sub");
  const char* files[] = {"index.html", "app.js", "sub/index.html", "sub/page.html", "style.css"};
  // Each stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the tool starts.
  for (const char* f : files) std::ofstream(work / "in" / f) << "content of " << f << "\n";

  // Quotes let the paths hold spaces. Error output is dropped because two of the runs below are
  // meant to fail.
  const auto run = [&](const fs::path& in, const fs::path& out) {
    const std::string command =
        "\"" + tool.string() + "\" \"" + in.string() + "\" \"" + out.string() + "\" 2>/dev/null";
    return std::system(command.c_str());
  };
  ASSERT_EQ(run(work / "in", work / "a.cpp"), 0);
  // The second run writes to another name, so the output must not depend on its own path either.
  ASSERT_EQ(run(work / "in", work / "b.cpp"), 0);
  const auto a = read_file(work / "a.cpp");
  EXPECT_EQ(a, read_file(work / "b.cpp"));
  const std::string text = text_of(a);
  for (const std::string_view path : {"\"/index.html\"", "\"/app.js\"", "\"/sub/index.html\"", "\"/sub/page.html\"",
                                      "\"/style.css\"", "embedded_asset_table()"})
    EXPECT_NE(text.find(path), std::string::npos) << path;

  EXPECT_NE(run(work / "in", work / "no-such-folder" / "x.cpp"), 0);
  EXPECT_NE(run(work / "absent", work / "c.cpp"), 0);
  // A run that fails on a missing input folder must not leave an output file behind, which a build
  // could take for a finished result.
  EXPECT_FALSE(fs::exists(work / "c.cpp"));
  fs::remove_all(work);
}

}  // namespace
