/*
 * Builds a complete release manifest as JSON, changes one part at a time, and passes the dumped
 * text to parse_release_manifest with a platform key and the running version 0.1.23. The result
 * has two layers: the outer one tells whether the document could be read, the inner optional
 * whether it offers something newer. An older release is therefore a success with an empty
 * optional, while a malformed document is an error.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "update/manifest.hpp"

namespace dornix::update {
namespace {

using json = nlohmann::json;

// The base document is valid and lists two platforms, so a test edits only the member it is about
// and any change in the result comes from that edit.
json manifest(std::string version) {
  return json{
      {"version", version},
      {"notes", "What's new:\n- fixes"},
      {"pub_date", "2026-12-01T10:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", "https://app.dornix.dev/releases/dornix-linux.tar.gz"}, {"signature", "sig"}}},
        {"windows-x86_64", {{"url", "https://app.dornix.dev/releases/dornix-setup.exe"}, {"signature", "w"}}}}}};
}

base::SemVer running() { return *base::SemVer::parse("0.1.23"); }

TEST(ReleaseManifest, NewerReleaseIsOffered) {
  auto found = parse_release_manifest(manifest("0.2.0").dump(), "linux-x86_64", running());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  // The first star unwraps the parse result and the second the optional offer, which is why both
  // are asserted beforehand.
  const Update& u = **found;
  EXPECT_EQ(u.version, "0.2.0");
  EXPECT_EQ(u.current_version, "0.1.23");
  EXPECT_EQ(u.body, "What's new:\n- fixes");
  EXPECT_EQ(u.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(u.download_url, "https://app.dornix.dev/releases/dornix-linux.tar.gz");
  EXPECT_EQ(u.signature, "sig");
  auto windows = parse_release_manifest(manifest("0.2.0").dump(), "windows-x86_64", running());
  ASSERT_TRUE(windows && windows->has_value());
  EXPECT_EQ((*windows)->signature, "w");
}

TEST(ReleaseManifest, VersionOrder) {
  struct Case {
    // Offers are ranked as semantic versions, not as text. A pre-release ranks below its own
    // release, so 0.1.23-rc.1 is not newer than 0.1.23 but 0.1.24-rc.1 is. Build metadata carries
    // no rank, so 0.1.23+build.5 counts as equal and is not offered.
    const char* offered;
    bool newer;
  } cases[] = {{"0.1.24", true},      {"0.2.0", true},           {"1.0.0", true},
               {"0.1.23", false},     {"0.1.22", false},         {"0.1.23-rc.1", false},
               {"0.1.24-rc.1", true}, {"0.1.23+build.5", false}, {"0.0.99", false}};
  for (const auto& c : cases) {
    auto found = parse_release_manifest(manifest(c.offered).dump(), "linux-x86_64", running());
    ASSERT_TRUE(found) << c.offered << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.newer) << c.offered;
  }
  // A pre-release ranks below its release.
  auto pre = parse_release_manifest(manifest("1.0.0").dump(), "linux-x86_64", *base::SemVer::parse("1.0.0-beta"));
  ASSERT_TRUE(pre && pre->has_value());
}

TEST(ReleaseManifest, MalformedDocumentsAreErrors) {
  auto without = [](const char* key) {
    json m = manifest("0.2.0");
    m.erase(key);
    return m.dump();
  };
  json no_target = manifest("0.2.0");
  // The Windows entry stays, so this case shows that a manifest lacking the requested platform is
  // an error and not merely "no update".
  no_target["platforms"].erase("linux-x86_64");
  json http = manifest("0.2.0");
  http["platforms"]["linux-x86_64"]["url"] = "http://app.dornix.dev/x.tar.gz";
  json relative = manifest("0.2.0");
  relative["platforms"]["linux-x86_64"]["url"] = "/releases/x.tar.gz";
  json no_sig = manifest("0.2.0");
  no_sig["platforms"]["linux-x86_64"].erase("signature");
  json bad_notes = manifest("0.2.0");
  bad_notes["notes"] = 5;
  const std::string cases[] = {"",
                               "not json",
                               "[]",
                               without("version"),
                               without("platforms"),
                               manifest("v0.2.0").dump(),
                               manifest("0.2").dump(),
                               no_target.dump(),
                               http.dump(),
                               relative.dump(),
                               no_sig.dump(),
                               bad_notes.dump()};
  for (const auto& text : cases) {
    auto found = parse_release_manifest(text, "linux-x86_64", running());
    EXPECT_FALSE(found) << text;
  }
}

TEST(ReleaseManifest, NotesAndDateMayBeAbsent) {
  json m = manifest("0.2.0");
  m.erase("notes");
  // The two optional members are left out in different ways, notes by erasing the key and the date
  // by an explicit null, and both must end as an empty optional.
  m["pub_date"] = nullptr;
  auto found = parse_release_manifest(m.dump(), "linux-x86_64", running());
  ASSERT_TRUE(found && found->has_value());
  EXPECT_FALSE((*found)->body);
  EXPECT_FALSE((*found)->date);
}

}  // namespace
}  // namespace dornix::update
