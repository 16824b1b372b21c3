/*
 * Table-driven tests for two kinds of pattern: web::GlobPattern, matched against plain labels, and
 * web::UrlPattern, matched against URLs. Each table row holds a pattern with inputs it must accept
 * and inputs it must reject; a parameterised test compiles the pattern and runs both lists.
 * Malformed patterns are tested apart from these, and there the exact error text counts. A last
 * test checks that a copied URL pattern behaves like its source.
 */
#include "web/pattern.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace dornix::shell {
namespace {

// ---- Glob patterns ------------------------------------------------------------------------

struct GlobCase {
  const char* pattern;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing row by its
// pattern, instead of dumping the bytes of the struct.
void PrintTo(const GlobCase& c, std::ostream* os) { *os << '"' << c.pattern << '"'; }

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

// A pattern has to cover the label from first to last character; a match inside it is not enough.
// value() throws if a pattern does not compile, which fails that row at once. text() must return
// the pattern as it was written.
TEST_P(GlobMatch, MatchesWholeLabelsOnly) {
  const GlobCase& c = GetParam();
  const web::GlobPattern glob = web::GlobPattern::compile(c.pattern).value();
  EXPECT_EQ(glob.text(), c.pattern);
  for (const auto& label : c.matching) EXPECT_TRUE(glob.matches(label)) << label;
  for (const auto& label : c.not_matching) EXPECT_FALSE(glob.matches(label)) << label;
}

// Case and spaces count, and a dot stands only for itself. The empty pattern matches the empty
// label and nothing else. The last row shows that case is not folded outside ASCII either: C3 A9
// and C3 89 are the small and capital form of one letter.
INSTANTIATE_TEST_SUITE_P(
    Literals, GlobMatch,
    ::testing::Values(GlobCase{"main", {"main"}, {"Main", "MAIN", "main2", "mai", "", " main", "main ", "xmain"}},
                      GlobCase{"assistant", {"assistant"}, {"assistan", "assistants", "mascot"}},
                      GlobCase{"", {""}, {"a"}}, GlobCase{"a.b", {"a.b"}, {"axb"}},
                      GlobCase{"\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}, {"ete", "\xC3\x89t\xC3\xA9"}}));

// A star takes zero or more characters, slashes and dots included, while a question mark takes
// exactly one code point, so the two bytes C3 A9 count as one. In "abcbc" the second star of a*b*c
// must take "cb" to leave the final c. The last row guards against runaway backtracking: after the
// first a, the other four can be placed in 200 letters in about 63 million ways, and all fail for
// want of a b.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, GlobMatch,
    ::testing::Values(GlobCase{"*", {"", "main", "any/thing.at all"}, {}},
                      GlobCase{"ma*", {"ma", "main", "mascot"}, {"m", "xma", "Main"}},
                      GlobCase{"*t", {"t", "mascot", "assistant"}, {"", "tx", "main"}},
                      GlobCase{"a*b*c", {"abc", "aXbYc", "abbbc", "acbc", "abcbc"}, {"ab", "acb", "abcd", "xabc"}},
                      GlobCase{"**x", {"x", "aax"}, {"xa"}},
                      GlobCase{"m?in", {"main", "mxin", "m\xC3\xA9in"}, {"min", "maain", "main2"}},
                      GlobCase{"?", {"a", "\xC3\xA9"}, {"", "ab"}}, GlobCase{"*?", {"a", "ab"}, {""}},
                      GlobCase{"a*a*a*a*a*b", {"aaaaab", "aaaaaaaaaaaaaaaab"}, {std::string(200, 'a')}}));

// Both ! and ^ negate, but a negated class still needs one character, so "" fails. A ] directly
// after the opening or the negation is a member, not the end: "[]]" matches "]". A hyphen at
// either edge stands for itself, and a backslash makes the next character literal, so [a\-z] holds
// just a, - and z. Star and question mark lose their special meaning inside a class.
INSTANTIATE_TEST_SUITE_P(Classes, GlobMatch,
                         ::testing::Values(GlobCase{"[ab]x", {"ax", "bx"}, {"cx", "x", "abx", "Ax"}},
                                           GlobCase{"[a-c]", {"a", "b", "c"}, {"d", "B", "", "ab"}},
                                           GlobCase{"[!a-c]", {"d", "A", "\xC3\xA9"}, {"a", "b", "", "dd"}},
                                           GlobCase{"[^a-c]", {"d"}, {"b"}}, GlobCase{"[]]", {"]"}, {"a"}},
                                           GlobCase{"[!]]", {"a"}, {"]"}}, GlobCase{"[a-]", {"a", "-"}, {"b"}},
                                           GlobCase{"[-a]", {"a", "-"}, {"b"}}, GlobCase{"[\\]]", {"]"}, {"\\"}},
                                           GlobCase{"[a\\-z]", {"a", "-", "z"}, {"b"}},
                                           GlobCase{"win[0-9][0-9]", {"win01", "win99"}, {"win1", "win1a", "win100"}},
                                           GlobCase{"[*?]", {"*", "?"}, {"a"}}));

// C++ halves the backslashes first: "a\\\\b" is the pattern a\\b, which matches the label a\b. A
// backslash before an ordinary letter simply yields that letter.
INSTANTIATE_TEST_SUITE_P(Escapes, GlobMatch,
                         ::testing::Values(GlobCase{"\\*", {"*"}, {"x", ""}}, GlobCase{"\\?", {"?"}, {"x"}},
                                           GlobCase{"\\[x", {"[x"}, {"x"}}, GlobCase{"a\\\\b", {"a\\b"}, {"ab"}},
                                           GlobCase{"\\m", {"m"}, {"\\m"}}));

// Shared by the glob and the URL refusal tests; error is the full message, not a part of it.
struct RefusedCase {
  const char* pattern;
  const char* error;
};

// "[]" and "[!]" count as unclosed because their ] is taken as the first member, which leaves
// nothing to end the class. A trailing backslash is an escape error outside a class, but inside
// one, as in the last row, the unclosed class is reported instead.
TEST(GlobCompile, RefusesMalformedPatterns) {
  for (const auto& [bad, error] : std::initializer_list<RefusedCase>{
           {"[", "glob pattern has an unclosed '[': ["},
           {"[abc", "glob pattern has an unclosed '[': [abc"},
           {"main[", "glob pattern has an unclosed '[': main["},
           {"[!]", "glob pattern has an unclosed '[': [!]"},
           {"[]", "glob pattern has an unclosed '[': []"},
           {"[a-", "glob pattern has an unclosed '[': [a-"},
           {"x\\", "glob pattern ends in an escape: x\\"},
           {"[z-a]", "glob pattern has a reversed range: [z-a]"},
           {"[\\", "glob pattern has an unclosed '[': [\\"},
       }) {
    const auto compiled = web::GlobPattern::compile(bad);
    // Has to stop the test here, because error() may be read only when compile() has failed.
    ASSERT_FALSE(compiled) << bad;
    EXPECT_EQ(compiled.error(), error) << bad;
  }
}

// ---- URL patterns -------------------------------------------------------------------------

struct UrlPatternCase {
  const char* pattern;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

void PrintTo(const UrlPatternCase& c, std::ostream* os) { *os << '"' << c.pattern << '"'; }

class UrlPatternMatch : public ::testing::TestWithParam<UrlPatternCase> {};

TEST_P(UrlPatternMatch, MatchesEachComponentWhole) {
  const UrlPatternCase& c = GetParam();
  const web::UrlPattern pattern = web::UrlPattern::compile(c.pattern).value();
  EXPECT_EQ(pattern.text(), c.pattern);
  for (const auto& href : c.matching) {
    EXPECT_TRUE(pattern.matches(std::string_view(href))) << href;
    const auto url = web::parse_url(href);
    ASSERT_TRUE(url.has_value()) << href;
    EXPECT_TRUE(pattern.matches(*url)) << href;
  }
  for (const auto& href : c.not_matching) {
    EXPECT_FALSE(pattern.matches(std::string_view(href))) << href;
  }
}

// The two origins of the access table.
INSTANTIATE_TEST_SUITE_P(
    AccessOrigins, UrlPatternMatch,
    ::testing::Values(
        UrlPatternCase{"http://127.0.0.1:*",
                       {"http://127.0.0.1/", "http://127.0.0.1:1420/index.html?x=1#/mascot", "http://127.0.0.1:65535",
                        "http://127.0.0.1:80/", "http://2130706433/", "http://0x7f.0.0.1/", "HTTP://127.0.0.1/",
                        "http://127.0.0.1./", "http://user:pw@127.0.0.1:5173/a/b", "http://127.0.0.1:0/"},
                       {"http://127.0.0.1.evil/", "http://127.0.0.1@evil/", "https://127.0.0.1/", "http://127.0.0.2/",
                        "http://[::1]/", "ws://127.0.0.1/", "http://evil/?http://127.0.0.1/", "dornix://localhost/",
                        "http://127.0.0.10/", "http://evil/#http://127.0.0.1/", "http://evil/http://127.0.0.1/",
                        "http://localhost/", "http://[::ffff:7f00:1]/", "file:///127.0.0.1/", "http://127.0.0.1:65536/",
                        "not a url", ""}},
        UrlPatternCase{"http://localhost:*",
                       {"http://localhost:5173/#/x", "http://LOCALHOST/", "http://localhost/",
                        "http://localhost:1420/index.html?a=b", "http://LocalHost:80"},
                       {"http://localhost./", "http://localhost.evil/", "http://evil.localhost/", "https://localhost/",
                        "http://127.0.0.1/", "http://localhostx/", "http://xlocalhost/", "ws://localhost/",
                        "http://evil/localhost"}}));

INSTANTIATE_TEST_SUITE_P(
    Canonicalisation, UrlPatternMatch,
    ::testing::Values(
        UrlPatternCase{"HTTP://LocalHost:*", {"http://localhost:1/"}, {"https://localhost/"}},
        UrlPatternCase{"http://2130706433:*", {"http://127.0.0.1/", "http://0x7f.1:9/"}, {"http://127.0.0.2/"}},
        UrlPatternCase{"http://h:80", {"http://h/", "http://h:80/x"}, {"http://h:8080/", "http://h:0/"}},
        UrlPatternCase{"http://h:0080", {"http://h/"}, {"http://h:8080/"}},
        UrlPatternCase{"https://h:443", {"https://h/"}, {"https://h:444/"}},
        UrlPatternCase{"ws://h:443", {"ws://h:443/"}, {"ws://h/"}},
        UrlPatternCase{"http://h:1420", {"http://h:1420/x"}, {"http://h/", "http://h:14200/"}},
        UrlPatternCase{"http://h", {"http://h/", "http://h:80/a?b#c"}, {"http://h:1420/"}},
        UrlPatternCase{"http://m\xC3\xBCnchen.de:*", {"http://xn--mnchen-3ya.de/"}, {"http://mnchen.de/"}},
        UrlPatternCase{
            "http://[\\:\\:1]:*", {"http://[::1]:8080/", "http://[0:0::1]/"}, {"http://[::2]/", "http://127.0.0.1/"}}));

INSTANTIATE_TEST_SUITE_P(
    Paths, UrlPatternMatch,
    ::testing::Values(
        UrlPatternCase{"http://h/", {"http://h/", "http://h/any/path?q#f"}, {"https://h/"}},
        UrlPatternCase{"http://h:*/?", {"http://h/x?y"}, {"http://g/"}},
        UrlPatternCase{"http://h/index.html",
                       {"http://h/index.html", "http://h/index.html?x#y", "http://h/./index.html"},
                       {"http://h/", "http://h/index.html/x", "http://h/index.htmlx", "http://h/x/index.html",
                        "http://h/Index.html"}},
        UrlPatternCase{"http://h/a b", {"http://h/a%20b"}, {"http://h/a"}},
        UrlPatternCase{"http://h/x/../y", {"http://h/y"}, {"http://h/x/y"}},
        UrlPatternCase{"http://h/books/:id",
                       {"http://h/books/1", "http://h/books/a.b"},
                       {"http://h/books/", "http://h/books", "http://h/books/1/2"}},
        UrlPatternCase{
            "http://h/books/:id?", {"http://h/books", "http://h/books/1"}, {"http://h/books/", "http://h/books/1/2"}},
        UrlPatternCase{
            "http://h/files/*", {"http://h/files/", "http://h/files/a/b"}, {"http://h/files", "http://h/filesx"}},
        UrlPatternCase{"http://h/:p+", {"http://h/a", "http://h/a/b/c"}, {"http://h/a//"}},
        UrlPatternCase{"http://h/a{/b}?", {"http://h/a", "http://h/a/b"}, {"http://h/a/c", "http://h/ab"}},
        UrlPatternCase{"http://h/a(.*)", {"http://h/a", "http://h/abc/d"}, {"http://h/b"}},
        UrlPatternCase{"dornix://localhost/*",
                       {"dornix://localhost/index.html"},
                       {"dornix://localhost", "dornix://evil/index.html", "http://localhost/x"}}));

// In a host, a star may span dots, but ":sub" stops at one, so only the star accepts
// a.b.example.com. Both need the dot that follows, which rules out example.com itself. Query and
// fragment are compared whole and with case: q=1 accepts neither q=12 nor Q=1. The it's row needs
// both sides to agree on the apostrophe, which the URL standard percent-encodes in an http query.
INSTANTIATE_TEST_SUITE_P(
    HostsQueriesAndFragments, UrlPatternMatch,
    ::testing::Values(UrlPatternCase{"http://*.example.com:*",
                                     {"http://a.example.com/", "http://a.b.example.com/"},
                                     {"http://example.com/", "http://evilexample.com/", "http://a.example.com.evil/"}},
                      UrlPatternCase{"http://:sub.example.com:*",
                                     {"http://a.example.com/"},
                                     {"http://a.b.example.com/", "http://example.com/"}},
                      UrlPatternCase{"http://{www.}?example.com:*",
                                     {"http://example.com/", "http://www.example.com/"},
                                     {"http://wwwxexample.com/", "http://a.www.example.com/"}},
                      UrlPatternCase{"http://h:*/?q=1",
                                     {"http://h/?q=1", "http://h/a?q=1#f"},
                                     {"http://h/", "http://h/?q=12", "http://h/?", "http://h/?Q=1"}},
                      UrlPatternCase{"http://h:*/?it's", {"http://h/?it's"}, {"http://h/?its"}},
                      UrlPatternCase{"http://h:*#top",
                                     {"http://h/#top", "http://h/x?y#top"},
                                     {"http://h/", "http://h/#top2", "http://h/#"}},
                      // ":pw" would be a named group; the escaped colon separates the password.
                      UrlPatternCase{"http://user\\:pw@h:*",
                                     {"http://user:pw@h/"},
                                     {"http://h/", "http://user@h/", "http://user:pw2@h/", "http://usr:pw@h/"}}));

// What cannot be honoured has to fail at compile time, not turn into a pattern that matches
// something else. A port must be all digits and at most 65535, so "80x" is not cut down to 80.
// "a%2fb" is judged after decoding, where it holds a slash. The first row's message ends after the
// colon because the quoted pattern is empty.
TEST(UrlPatternCompile, RefusesWhatItCannotHonour) {
  for (const auto& [bad, error] : std::initializer_list<RefusedCase>{
           {"", "URL pattern has no protocol: "},
           {"/relative/*", "URL pattern has no protocol: /relative/*"},
           {"*.example.com", "URL pattern has no protocol: *.example.com"},
           {"http://h/(\\d+)", "regular-expression groups are not supported in URL patterns"},
           {"http://h:(80|8080)", "regular-expression groups are not supported in URL patterns"},
           {"http://h/:a/:a", "URL pattern repeats a group name"},
           {"http://h/{abc", "invalid URL pattern syntax"},  // unclosed group
           {"http://h:8a", "invalid port in URL pattern: 8a"},
           {"http://h:65536", "invalid port in URL pattern: 65536"},
           {"http://h:80x", "invalid port in URL pattern: 80x"},
           {"ht^tp://h", "invalid protocol in URL pattern: ht^tp"},
           {"http://exa mple:*", "invalid hostname in URL pattern: exa mple"},  // forbidden host code point
           {"http://a%2fb:*", "invalid hostname in URL pattern: a%2fb"},        // forbidden after decoding
           {"http://h/:", "invalid URL pattern syntax"},                        // empty group name
           {"http://h/\\", "invalid URL pattern syntax"},                       // escape at the end
           // A literal that climbs above the wildcard before it.
           {"http://h/*./..", "path text in URL pattern climbs out of its segment: ./.."},
       }) {
    const auto compiled = web::UrlPattern::compile(bad);
    ASSERT_FALSE(compiled) << '"' << bad << '"';
    EXPECT_EQ(compiled.error(), error) << '"' << bad << '"';
  }
}

// The queries go to the copy alone, one to be accepted and one to be refused, so a copy that
// matched everything or nothing would be noticed.
TEST(UrlPatternCopy, CopiesMatchAlike) {
  const web::UrlPattern original = web::UrlPattern::compile("http://127.0.0.1:*").value();
  const web::UrlPattern copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.text(), "http://127.0.0.1:*");
  EXPECT_TRUE(copy.matches(std::string_view("http://127.0.0.1:1420/")));
  EXPECT_FALSE(copy.matches(std::string_view("http://127.0.0.2/")));
}

}  // namespace
}  // namespace dornix::shell
