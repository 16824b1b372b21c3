#include "web/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dornix::shell {

void PrintTo(const web::Url& url, std::ostream* os) {
  *os << "{scheme=" << url.scheme << " user=" << url.username << " pass=" << url.password << " host=" << url.host
      << " has_host=" << url.has_host << " port=" << (url.port ? std::to_string(*url.port) : "-")
      << " path=" << url.path << " query=" << url.query.value_or("-") << " fragment=" << url.fragment.value_or("-")
      << "}";
}

namespace {

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: the input must not parse
};

void PrintTo(const HrefCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class UrlHref : public ::testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, ParsesToTheStandardSerialisation) {
  const HrefCase& c = GetParam();
  const auto url = web::parse_url(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), c.href);
  // Serialising and parsing again must give back the same record.
  const auto again = web::parse_url(url->href());
  ASSERT_TRUE(again.has_value()) << url->href();
  EXPECT_EQ(*again, *url) << url->href();
}

INSTANTIATE_TEST_SUITE_P(Preprocessing, UrlHref,
                         ::testing::Values(HrefCase{"http://example.com/", "http://example.com/"},
                                           HrefCase{"HTTP://EXAMPLE.COM/PATH", "http://example.com/PATH"},
                                           HrefCase{" \t\x01 http://example.com/ \n\x1f", "http://example.com/"},
                                           HrefCase{"ht\ttp://exa\nmple.com/pa\rth", "http://example.com/path"},
                                           HrefCase{"http://h/a\x01"
                                                    "b",
                                                    "http://h/a%01b"},
                                           // Bytes are read as UTF-8 before tabs and newlines go: one inside a
                                           // character does not join its halves into a valid one.
                                           HrefCase{"http://h/\xc3\xa4", "http://h/%C3%A4"},
                                           HrefCase{"http://h/\xff", "http://h/%EF%BF%BD"},
                                           HrefCase{"http://h/\xc3\t\xa4", "http://h/%EF%BF%BD%EF%BF%BD"},
                                           HrefCase{"http://h/?\xe2\x82\n\xac#\xf0\x9f\r\x98\x80",
                                                    "http://h/?%EF%BF%BD%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
                                           HrefCase{"http://m\xc3\n\xbcnchen.de/", nullptr}, HrefCase{"", nullptr},
                                           HrefCase{"   ", nullptr}, HrefCase{"//example.com/", nullptr},
                                           HrefCase{"/path", nullptr}, HrefCase{"1http://x/", nullptr},
                                           HrefCase{"ht tp://x/", nullptr}, HrefCase{"http", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    SlashesAndUserinfo, UrlHref,
    ::testing::Values(HrefCase{"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
                      HrefCase{"http:example.com/", "http://example.com/"},
                      HrefCase{"http:/example.com/", "http://example.com/"},
                      HrefCase{"http:///example.com/", "http://example.com/"},
                      HrefCase{"http://user:pass@example.com:8080/", "http://user:pass@example.com:8080/"},
                      HrefCase{"http://user@pass@example.com/", "http://user%40pass@example.com/"},
                      HrefCase{"http://a:b:c@host/", "http://a:b%3Ac@host/"},
                      HrefCase{"http://a b:c d@h/", "http://a%20b:c%20d@h/"},
                      HrefCase{"http://:@host/", "http://host/"}, HrefCase{"http://user:@host/", "http://user@host/"},
                      HrefCase{"http://127.0.0.1@evil/", "http://127.0.0.1@evil/"},
                      HrefCase{"http://h/p@q", "http://h/p@q"}, HrefCase{"http://user@/", nullptr},
                      HrefCase{"http://@/", nullptr}, HrefCase{"http://", nullptr}, HrefCase{"http:///", nullptr}));

INSTANTIATE_TEST_SUITE_P(Ports, UrlHref,
                         ::testing::Values(HrefCase{"http://example.com:80/", "http://example.com/"},
                                           HrefCase{"http://example.com:0080/", "http://example.com/"},
                                           HrefCase{"https://example.com:443/", "https://example.com/"},
                                           HrefCase{"http://example.com:443/", "http://example.com:443/"},
                                           HrefCase{"ws://example.com:80/", "ws://example.com/"},
                                           HrefCase{"wss://example.com:443/x", "wss://example.com/x"},
                                           HrefCase{"ftp://example.com:21/", "ftp://example.com/"},
                                           HrefCase{"http://example.com:65535/", "http://example.com:65535/"},
                                           HrefCase{"http://example.com:0/", "http://example.com:0/"},
                                           HrefCase{"http://example.com:/", "http://example.com/"},
                                           HrefCase{"foo://h:80/", "foo://h:80/"},
                                           HrefCase{"http://example.com:65536/", nullptr},
                                           HrefCase{"http://example.com:99999999999999999999/", nullptr},
                                           HrefCase{"http://example.com:8a/", nullptr},
                                           HrefCase{"http://example.com:-1/", nullptr},
                                           HrefCase{"http://:80/", nullptr}, HrefCase{"foo://:80/", nullptr}));

INSTANTIATE_TEST_SUITE_P(Domains, UrlHref,
                         ::testing::Values(HrefCase{"http://EXAMPLE.%43OM/", "http://example.com/"},
                                           HrefCase{"http://example.com./", "http://example.com./"},
                                           HrefCase{"http://09.com/", "http://09.com/"},
                                           HrefCase{"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
                                           HrefCase{"http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/"},
                                           HrefCase{"http://\xEF\xBC\xA7\xEF\xBD\x8F.com/",
                                                    "http://go.com/"},  // full-width "Go"
                                           HrefCase{"http://exa mple.com/", nullptr}, HrefCase{"http://a<b/", nullptr},
                                           HrefCase{"http://a^b/", nullptr}, HrefCase{"http://a|b/", nullptr},
                                           HrefCase{"http://%/", nullptr}, HrefCase{"http://a%2fb/", nullptr},
                                           HrefCase{"http://a%20b/", nullptr}, HrefCase{"http://ex%00ample/", nullptr},
                                           HrefCase{"http://a%ffb/", nullptr},  // decodes to ill-formed UTF-8
                                           HrefCase{"http://a\xFF"
                                                    "b/",
                                                    nullptr},  // ill-formed UTF-8 in the input
                                           HrefCase{"http://\xEF\xBF\xBD/", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Ipv4, UrlHref,
    ::testing::Values(
        HrefCase{"http://2130706433/", "http://127.0.0.1/"}, HrefCase{"http://0x7f.1/", "http://127.0.0.1/"},
        HrefCase{"http://0x7f.0.0.1/", "http://127.0.0.1/"}, HrefCase{"http://0177.0.0.1/", "http://127.0.0.1/"},
        HrefCase{"http://127.1/", "http://127.0.0.1/"}, HrefCase{"http://192.168.257/", "http://192.168.1.1/"},
        HrefCase{"http://256/", "http://0.0.1.0/"}, HrefCase{"http://4294967295/", "http://255.255.255.255/"},
        HrefCase{"http://0X/", "http://0.0.0.0/"}, HrefCase{"http://1.2.3.4./", "http://1.2.3.4/"},
        HrefCase{"http://%30%78%37%66.1/", "http://127.0.0.1/"},
        HrefCase{"http://127.0.0.1.evil/", "http://127.0.0.1.evil/"}, HrefCase{"http://4294967296/", nullptr},
        HrefCase{"http://0x100000000/", nullptr}, HrefCase{"http://1.2.3.4.5/", nullptr},
        HrefCase{"http://192.168.0.257/", nullptr}, HrefCase{"http://256.256.256.256/", nullptr},
        HrefCase{"http://1..2/", nullptr}, HrefCase{"http://foo.09/", nullptr}, HrefCase{"http://foo.0x/", nullptr},
        HrefCase{"http://1.2.3.09/", nullptr}, HrefCase{"http://evil.127.0.0.1/", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Ipv6, UrlHref,
    ::testing::Values(
        HrefCase{"http://[::1]/", "http://[::1]/"}, HrefCase{"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        HrefCase{"http://[2001:DB8::FF00:42:8329]", "http://[2001:db8::ff00:42:8329]/"},
        HrefCase{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        HrefCase{"http://[0:1:0:1:0:1:0:1]/", "http://[0:1:0:1:0:1:0:1]/"},
        HrefCase{"http://[1:0:0:0:2:0:0:0]/", "http://[1::2:0:0:0]/"}, HrefCase{"http://[1::]/", "http://[1::]/"},
        HrefCase{"http://[::]/", "http://[::]/"}, HrefCase{"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
        HrefCase{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"}, HrefCase{"foo://[::1]/", "foo://[::1]/"},
        HrefCase{"http://[::1/", nullptr}, HrefCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        HrefCase{"http://[1:2:3:4:5:6:7]/", nullptr}, HrefCase{"http://[1::2::3]/", nullptr},
        HrefCase{"http://[12345::]/", nullptr}, HrefCase{"http://[:1]/", nullptr}, HrefCase{"http://[1:]/", nullptr},
        HrefCase{"http://[::1.2.3]/", nullptr}, HrefCase{"http://[::1.2.3.4.5]/", nullptr},
        HrefCase{"http://[::01.2.3.4]/", nullptr}, HrefCase{"http://[::256.0.0.1]/", nullptr},
        HrefCase{"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr}, HrefCase{"http://[::g]/", nullptr},
        HrefCase{"http://x[::1]/", nullptr}, HrefCase{"foo://[::1/", nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Paths, UrlHref,
    ::testing::Values(HrefCase{"http://h/a/./b/../c", "http://h/a/c"},
                      HrefCase{"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
                      HrefCase{"http://h/a/.%2E/b", "http://h/b"}, HrefCase{"http://h/..", "http://h/"},
                      HrefCase{"http://h/../../x", "http://h/x"}, HrefCase{"http://h/a/..", "http://h/"},
                      HrefCase{"http://h/a/.", "http://h/a/"}, HrefCase{"http://h/a/..?q", "http://h/?q"},
                      HrefCase{"http://h/a\\..\\b", "http://h/b"}, HrefCase{"http://h/a..b/.x", "http://h/a..b/.x"},
                      HrefCase{"http://h/%2e%2f", "http://h/%2e%2f"},
                      HrefCase{"http://h/a b\"<>`{}|", "http://h/a%20b%22%3C%3E%60%7B%7D|"},
                      HrefCase{"http://h/\xC3\xBC", "http://h/%C3%BC"}, HrefCase{"http://h/%zz%4", "http://h/%zz%4"},
                      HrefCase{"http://h/foo%2Fbar", "http://h/foo%2Fbar"}, HrefCase{"http://h", "http://h/"},
                      HrefCase{"http://h?x", "http://h/?x"}, HrefCase{"http://h#x", "http://h/#x"}));

INSTANTIATE_TEST_SUITE_P(
    QueryAndFragment, UrlHref,
    ::testing::Values(HrefCase{"http://h/?q=a b'\"<>#f g`\"<>", "http://h/?q=a%20b%27%22%3C%3E#f%20g%60%22%3C%3E"},
                      HrefCase{"foo://h/?q=a'b", "foo://h/?q=a'b"}, HrefCase{"http://h/#a#b?c", "http://h/#a#b?c"},
                      HrefCase{"http://h/??x", "http://h/??x"},
                      HrefCase{"http://h/?\xC3\xBC#\xC3\xBC", "http://h/?%C3%BC#%C3%BC"},
                      HrefCase{"http://h/?#", "http://h/?#"}));

INSTANTIATE_TEST_SUITE_P(NonSpecial, UrlHref,
                         ::testing::Values(HrefCase{"dornix://localhost/index.html", "dornix://localhost/index.html"},
                                           HrefCase{"dornix://LocalHost/", "dornix://LocalHost/"},
                                           HrefCase{"foo://", "foo://"}, HrefCase{"foo://h", "foo://h"},
                                           HrefCase{"foo:///x", "foo:///x"}, HrefCase{"foo:/a/../b", "foo:/b"},
                                           HrefCase{"foo:/", "foo:/"}, HrefCase{"foo:", "foo:"},
                                           HrefCase{"foo:a b", "foo:a b"}, HrefCase{"foo:a b?c", "foo:a b?c"},
                                           HrefCase{"foo:a ?c", "foo:a%20?c"},
                                           HrefCase{"mailto:user@example.com", "mailto:user@example.com"},
                                           HrefCase{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
                                           HrefCase{"foo:/..//x", "foo:/.//x"},
                                           HrefCase{"foo://h/a\\b", "foo://h/a\\b"}, HrefCase{"foo://h\\x/y", nullptr},
                                           HrefCase{"sc://\xC3\xB1", "sc://%C3%B1"},
                                           HrefCase{"sc://\x1f!\"$&'()*+,-.;=_`{}~/", "sc://%1F!\"$&'()*+,-.;=_`{}~/"},
                                           HrefCase{"foo://h%20/", "foo://h%20/"}, HrefCase{"foo://ex ample/", nullptr},
                                           HrefCase{"foo://a<b/", nullptr}, HrefCase{"foo://user@/", nullptr}));

INSTANTIATE_TEST_SUITE_P(File, UrlHref,
                         ::testing::Values(HrefCase{"file:///etc/hosts", "file:///etc/hosts"},
                                           HrefCase{"file://localhost/etc/hosts", "file:///etc/hosts"},
                                           HrefCase{"file://HOST/share", "file://host/share"},
                                           HrefCase{"file:", "file:///"}, HrefCase{"file:/x", "file:///x"},
                                           HrefCase{"file:x", "file:///x"}, HrefCase{"file:c:\\foo", "file:///c:/foo"},
                                           HrefCase{"file:///C|/x/../../y", "file:///C:/y"},
                                           HrefCase{"file://C|/x", "file:///C:/x"}, HrefCase{"file://h:80/", nullptr}));

TEST(UrlFields, AreSplitAndCanonicalised) {
  const auto url = web::parse_url("HTTP://User:P%41ss@LOCALHOST:1420/index.html?x=1#/mascot");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "P%41ss");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(1420));
  EXPECT_EQ(url->path, "/index.html");
  EXPECT_EQ(url->query, std::optional<std::string>("x=1"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("/mascot"));
}

TEST(UrlFields, AbsentAndEmptyQueryAndFragmentDiffer) {
  const auto bare = web::parse_url("http://h/");
  const auto empty = web::parse_url("http://h/?#");
  ASSERT_TRUE(bare && empty);
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
  EXPECT_EQ(empty->query, std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment, std::optional<std::string>(""));
  EXPECT_FALSE(bare->port.has_value());
}

TEST(UrlFields, NonSpecialAuthorityIsKept) {
  const auto url = web::parse_url("dornix://localhost/index.html");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "dornix");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_TRUE(url->has_host);
  EXPECT_EQ(url->path, "/index.html");
  EXPECT_FALSE(url->has_opaque_path());

  const auto opaque = web::parse_url("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->has_host);
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->path, "someone@example.com");
  EXPECT_TRUE(opaque->has_opaque_path());
}

TEST(UrlFields, DefaultPortIsAbsentOtherPortsAreKept) {
  EXPECT_FALSE(web::parse_url("http://127.0.0.1:80/")->port.has_value());
  EXPECT_FALSE(web::parse_url("https://h:443")->port.has_value());
  EXPECT_EQ(web::parse_url("https://h:80")->port, std::optional<std::uint16_t>(80));
  EXPECT_EQ(web::parse_url("http://h:0")->port, std::optional<std::uint16_t>(0));
}

TEST(UrlHrefOfRecord, WritesAuthorityForSpecialSchemesBuiltByHand) {
  web::Url url;
  url.scheme = "http";
  url.host = "127.0.0.1";
  url.port = 1420;
  url.path = "/";
  EXPECT_EQ(url.href(), "http://127.0.0.1:1420/");
}

}  // namespace
}  // namespace dornix::shell
