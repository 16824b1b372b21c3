// The URL-opening scope and the updater settings, checked against the shipped plugin settings.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/ipc/open_scope.hpp"

namespace {

using dornix::shell::UrlOpenScope;

// The settings live in a function-local static: the first caller reads and parses the file, later
// callers get the same object. If the initialiser throws, the static stays uninitialised and the
// next call tries again.
const nlohmann::json& plugin_config() {
  static const nlohmann::json config = [] {
    std::ifstream in(std::string(DORNIX_SOURCE_DIR) + "/config/plugins.json");
    if (!in) throw std::runtime_error("cannot read config/plugins.json");
    return nlohmann::json::parse(in);
  }();
  return config;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string dots_to_x(std::string text) {
  for (char& c : text) c = c == '.' ? 'x' : c;
  return text;
}

// "{D}" is the product domain and "{M}" the map host, so the cases survive a change of
// domains; "{DU}" is the domain in capitals, "{DX}" and "{MX}" have every dot replaced.
std::string expand(std::string text) {
  const std::string domain = plugin_config().at("product_domain").get<std::string>();
  const std::string map_host = plugin_config().at("map_host").get<std::string>();
  // Each key carries its closing brace, so "{D}" does not match the start of "{DU}" or "{DX}" and
  // the order of the pairs does not matter for them.
  const std::pair<std::string, std::string> keys[] = {{"{D}", domain},
                                                      {"{DU}", upper(domain)},
                                                      {"{DX}", dots_to_x(domain)},
                                                      {"{M}", map_host},
                                                      {"{MX}", dots_to_x(map_host)}};
  for (const auto& [key, value] : keys) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Builds a list of the given length: waypoints(2) is "&waypoints=40.1,-3.2%7C40.1,-3.2", and a
// count of 0 would leave the bare "&waypoints=". The separator goes before each item but the
// first.
std::string waypoints(int count, const std::string& separator = "%7C") {
  std::string out = "&waypoints=";
  for (int i = 0; i < count; ++i) out += (i ? separator : "") + std::string("40.1,-3.2");
  return out;
}

struct ScopeCase {
  // Becomes part of the gtest name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  std::string url;  // before expand()
  bool allowed;
};

const std::string kSearch = "https://{M}/maps/search/?api=1&query=";
const std::string kDir = "https://{M}/maps/dir/?api=1";
const std::string kDest = "&destination=41.3851,2.1734";
const std::string kDrive = "&travelmode=driving";

// The rows keep their placeholders because gtest asks for the parameters while it registers tests;
// the settings file is first read inside a test body, where a failure is reported as that test's.
// Many refused rows differ from an admitted one in a single point, such as ten waypoints against
// nine.
std::vector<ScopeCase> scope_cases() {
  return {
      // Product site.
      {"site_no_path", "https://{D}", true},
      {"site_root", "https://{D}/", true},
      {"site_changelog", "https://{D}/en/changelog", true},
      {"site_subdomain_any_path", "https://app.{D}/any/path?x=1#top", true},
      {"site_hyphen_only_label", "https://---.{D}/", true},
      {"site_utf8_path", "https://{D}/caf\xC3\xA9", true},
      {"site_http", "http://{D}/", false},
      {"site_port", "https://{D}:443/", false},
      {"site_query_without_slash", "https://{D}?x=1", false},
      {"site_followed_by_domain", "https://{D}.evil.example/", false},
      {"site_domain_as_label_suffix", "https://x{D}/", false},
      {"site_two_labels", "https://a.b.{D}/", false},
      {"site_capital_domain", "https://{DU}/", false},
      {"site_capital_label", "https://App.{D}/", false},
      {"site_dot_is_literal", "https://{DX}/", false},
      {"site_label_dot_is_literal", "https://appx{D}/", false},
      {"site_lf_after_domain", "https://{D}\n", false},
      {"site_lf_in_path", "https://{D}/en\nchangelog", false},
      {"site_trailing_lf", "https://{D}/en/changelog\n", false},
      {"site_invalid_utf8_path", "https://{D}/caf\xE9", false},
      {"empty", "", false},
      // Map search.
      {"search_plain", kSearch + "40.416775,-3.70379", true},
      {"search_integers", kSearch + "40,-3", true},
      {"search_999", kSearch + "999,-999", true},
      {"search_four_integer_digits", kSearch + "1000,3.1", false},
      {"search_seven_decimals", kSearch + "40.1234567,3.1", false},
      {"search_plus_sign", kSearch + "+40.1,3.1", false},
      {"search_dot_without_decimals", kSearch + "40.,3.1", false},
      {"search_one_coordinate", kSearch + "40.1", false},
      {"search_extra_parameter", kSearch + "40.1,3.1&zoom=12", false},
      {"search_trailing_character", kSearch + "40.1,3.1x", false},
      {"search_trailing_lf", kSearch + "40.1,3.1\n", false},
      {"search_http", "http://{M}/maps/search/?api=1&query=40.1,3.1", false},
      {"search_map_host_dot_is_literal", "https://{MX}/maps/search/?api=1&query=40.1,3.1", false},
      {"search_map_host_subdomain", "https://x.{M}/maps/search/?api=1&query=40.1,3.1", false},
      {"map_other_page", "https://{M}/maps/place/?api=1&query=40.1,3.1", false},
      {"map_root", "https://{M}/", false},
      // Driving directions.
      {"dir_with_origin", kDir + "&origin=40.4168,-3.7038" + kDest + kDrive, true},
      {"dir_origin_omitted", kDir + kDest + kDrive, true},
      {"dir_one_waypoint", kDir + kDest + kDrive + waypoints(1), true},
      {"dir_nine_waypoints", kDir + "&origin=1,2" + kDest + kDrive + waypoints(9), true},
      {"dir_ten_waypoints", kDir + kDest + kDrive + waypoints(10), false},
      {"dir_empty_waypoints", kDir + kDest + kDrive + "&waypoints=", false},
      {"dir_literal_bar", kDir + kDest + kDrive + waypoints(2, "|"), false},
      {"dir_lower_case_escape", kDir + kDest + kDrive + waypoints(2, "%7c"), false},
      {"dir_other_travel_mode", kDir + kDest + "&travelmode=walking", false},
      {"dir_no_travel_mode", kDir + kDest, false},
      {"dir_other_order", kDir + kDrive + kDest, false},
      {"dir_origin_after_destination", kDir + kDest + "&origin=1,2" + kDrive, false},
      {"dir_extra_parameter", kDir + kDest + kDrive + "&avoid=tolls", false},
      {"dir_trailing_character", kDir + kDest + kDrive + waypoints(1) + "/", false},
      {"dir_lf_before_travel_mode", kDir + kDest + "\n" + kDrive, false},
  };
}

class OpenScopeTable : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(OpenScopeTable, AdmitsOnlyTheGivenForms) {
  // One scope serves all the cases: a static in the test body is built by the first case that runs
  // and shared by the rest.
  static const UrlOpenScope scope =
      UrlOpenScope::make(plugin_config().at("shell").at("open").get<std::string>()).value();
  const std::string url = expand(GetParam().url);
  EXPECT_EQ(scope.allows(url), GetParam().allowed) << url;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenScopeTable, ::testing::ValuesIn(scope_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenScope, MatchesTheWholeAddressEvenIfTheExpressionIsUnanchored) {
  // The expression has no ^ or $, so a plain substring search would accept both the longer address
  // with /x and the one with a leading x. The doubled backslash is one in the expression and makes
  // the dot literal.
  const UrlOpenScope scope = UrlOpenScope::make("https://a\\.example").value();
  EXPECT_EQ(scope.expression(), "https://a\\.example");
  EXPECT_TRUE(scope.allows("https://a.example"));
  EXPECT_FALSE(scope.allows("https://a.example/x"));
  EXPECT_FALSE(scope.allows("xhttps://a.example"));
}

TEST(OpenScope, BadExpressionIsAnError) {
  for (const char* bad : {"(", "^(https://a", "a{2,1}", "[z-a]"}) {
    auto made = UrlOpenScope::make(bad);
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(made.error().rfind("invalid URL-opening expression: ", 0), 0u) << made.error();
  }
}

std::string base64_decode(const std::string& text) {
  // Four characters decode to at most three bytes, so a buffer as long as the text is large
  // enough; resize() below cuts it to the decoded length.
  std::string out(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and still
  // returns 0, so the text counts as decoded only if that pointer has reached its end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    throw std::runtime_error("bad base64: " + text);
  }
  out.resize(length);
  return out;
}

TEST(UpdaterSettings, EndpointIsTheReleaseManifestOfTheAppHost) {
  const auto& updater = plugin_config().at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  EXPECT_EQ(updater.at("endpoints")[0].get<std::string>(),
            "https://" + plugin_config().at("app_host").get<std::string>() + "/releases/latest.json");
}

TEST(UpdaterSettings, PubkeyIsAMinisignPublicKeyFile) {
  const std::string pubkey = plugin_config().at("updater").at("pubkey").get<std::string>();
  // 152 characters without padding decode to 152 / 4 * 3 = 114 bytes: two lines of 56 characters,
  // each ended by a newline, at 56 and 113. The sizes are asserted before the fixed offsets below
  // are used.
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  ASSERT_EQ(file.size(), 114u);
  ASSERT_EQ(file[56], '\n');
  ASSERT_EQ(file[113], '\n');
  const std::string comment = file.substr(0, 56);
  const std::string key_line = file.substr(57, 56);
  EXPECT_EQ(comment.find('\n'), std::string::npos);
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  ASSERT_EQ(comment.rfind("untrusted comment: ", 0), 0u) << comment;

  const std::string key = base64_decode(key_line);
  // 56 characters give 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key
  // itself.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");  // Ed25519, not the prehashed-only form
  char id_hex[17];
  for (int i = 0; i < 8; ++i) {  // the id is stored little-endian and shown most significant first
    // i = 0 prints key[9] and i = 7 prints key[2]. Each call writes two digits and a terminator
    // that the next call overwrites, so the array needs 16 + 1 characters; the cast stops a byte
    // such as 0x80 from being sign-extended.
    std::snprintf(id_hex + 2 * i, 3, "%02X", static_cast<unsigned char>(key[2 + 7 - i]));
  }
  const std::string id(id_hex, 16);
  EXPECT_EQ(comment.substr(comment.size() - 16), id) << comment;
}

}  // namespace
