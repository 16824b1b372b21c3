// The signature check against the minisign tool itself: for each file and signature, what
// `minisign -V` accepts we accept, what it rejects we reject, with our own error texts.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "update/signature.hpp"
#include "update/updater.hpp"

namespace dornix::update {
namespace {

namespace fs = std::filesystem;

// Uses the standard alphabet with padding. The length macro counts the terminating NUL that the
// encoder writes, so the buffer has to be that large.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the terminating NUL, which would otherwise become part of the text.
  out.resize(out.size() - 1);
  return out;
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Output is discarded, and standard input comes from /dev/null so that a prompt cannot hold up the
// test. Zero means the command succeeded.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()); }

// A key pair made by the tool, in a folder of its own.
class MinisignKeys {
 public:
  explicit MinisignKeys(const fs::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    // The -W option creates the key without a password, which lets later signing run unattended. A
    // failure, such as a missing tool, only clears the flag, and the fixture checks it.
    ok_ = run("minisign -G -W -f -p '" + pub_.string() + "' -s '" + sec_.string() + "'") == 0;
  }
  bool ok() const { return ok_; }
  const fs::path& pub() const { return pub_; }
  // Encodes the whole key file, comment line included, a second time. That is the form
  // verify_signature is given as its key.
  std::string pub_base64() const { return base64(test::read_file(pub_)); }
  // The signature file's text; `legacy` signs the file itself instead of its hash.
  std::string sign(const fs::path& file, bool legacy, const std::string& comment = "timestamp:1 file:pkg") const {
    const fs::path sig = file.string() + ".minisig";
    // An earlier signature of the same file is removed first, so the text read below can only come
    // from this run.
    fs::remove(sig);
    const int rc = run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec_.string() + "' -m '" +
                       file.string() + "' -x '" + sig.string() + "' -t '" + comment + "'");
    // A failed run gives an empty string, which the tests assert against before they use the
    // signature.
    return rc == 0 ? test::read_file(sig) : std::string();
  }

 private:
  fs::path pub_, sec_;
  bool ok_ = false;
};

bool tool_accepts(const fs::path& pub, const fs::path& file, const std::string& signature, const fs::path& dir) {
  // The same file name is written anew for each check, so one directory must not serve two checks
  // at once.
  const fs::path sig = dir / "check.minisig";
  write(sig, signature);
  return run("minisign -V -q -p '" + pub.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "'") == 0;
}

base::Expected<void> we_accept(const std::string& data, const std::string& signature, const std::string& key) {
  // The span only views the caller's string, which must outlive the call.
  return verify_signature(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), signature, key);
}

// Flips one bit of the byte at `index` of base64 line `line` (decoded), re-encoding it.
std::string flip_in_line(const std::string& signature, std::size_t line, std::size_t index) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < signature.size()) {
    auto lf = signature.find('\n', start);
    // If no line feed follows, the length is still large enough for substr to take the rest of the
    // text, and the next line ends the loop.
    lines.push_back(signature.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  auto raw = decode_base64(lines.at(line));
  (*raw)[index] = static_cast<char>((*raw)[index] ^ 0x01);
  lines[line] = base64(*raw);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class SignatureAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped only if the tool neither runs nor can be found. This has to come before
    // the key checks: the key pairs are members, built before SetUp, so with no tool they are
    // already marked as failed.
    if (run("minisign -v") != 0 && run("command -v minisign") != 0) GTEST_SKIP() << "the minisign tool is missing";
    ASSERT_TRUE(keys_.ok());
    ASSERT_TRUE(other_.ok());
    data_ = "package bytes \x00\x01\x02 and more";
    // The long run of equal bytes makes the package larger than 64 KiB.
    data_ += std::string(70000, 'q');
    file_ = dir_.path() / "package.tar.gz";
    write(file_, data_);
  }

  // Declared first because both key pairs are created inside this directory, and destroyed last
  // for the same reason.
  test::TempDir dir_;
  MinisignKeys keys_{dir_.path(), "release"};
  MinisignKeys other_{dir_.path(), "other"};
  std::string data_;
  fs::path file_;
};

TEST_F(SignatureAgreement, SignaturesOfBothFormsVerify) {
  for (bool legacy : {false, true}) {
    const std::string sig = keys_.sign(file_, legacy);
    ASSERT_FALSE(sig.empty());
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    // The default signature covers a hash of the file and the legacy form the file itself, so the
    // flag must be the opposite of legacy.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_TRUE(tool_accepts(keys_.pub(), file_, sig, dir_.path()));
    auto ours = we_accept(data_, sig, keys_.pub_base64());
    EXPECT_TRUE(ours) << ours.error();
  }
}

TEST_F(SignatureAgreement, EveryAlterationIsRejectedByBoth) {
  for (bool legacy : {false, true}) {
    const std::string sig = keys_.sign(file_, legacy);
    ASSERT_FALSE(sig.empty());
    std::string flipped_data = data_;
    // Changing this bit turns the "g" of "package" into "G", so the length stays the same and only
    // the content differs.
    flipped_data[5] = static_cast<char>(flipped_data[5] ^ 0x20);
    std::string comment = sig;
    // Both texts are 11 characters long, so the line keeps its shape and only the signature over
    // the trusted comment can reveal the change.
    comment.replace(comment.find("timestamp:1"), 11, "timestamp:2");
    const std::string other_key_sig = other_.sign(file_, legacy);

    struct Case {
      const char* name;
      std::string data;
      std::string signature;
      std::string error_start;
    } cases[] = {
        {"flipped_file_byte", flipped_data, sig, std::string(kSignatureFailedError)},
        {"flipped_signature_byte", data_, flip_in_line(sig, 1, 40), std::string(kSignatureFailedError)},
        {"flipped_key_id_byte", data_, flip_in_line(sig, 1, 3), std::string(kDifferentKeyError)},
        {"flipped_comment_signature_byte", data_, flip_in_line(sig, 3, 0), std::string(kCommentSignatureFailedError)},
        {"altered_trusted_comment", data_, comment, std::string(kCommentSignatureFailedError)},
        {"another_key", data_, other_key_sig, std::string(kDifferentKeyError)},
        {"truncated", data_, sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), "The signature is malformed"},
        {"cut_inside_a_line", data_, sig.substr(0, sig.size() / 2), "The signature is malformed"},
        {"empty", data_, "", "The signature is malformed"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (legacy ? " legacy" : " prehashed"));
      const fs::path file = dir_.path() / "altered.bin";
      // The tool reads its input from disk while our check takes it from memory, so the same
      // altered bytes are written out first.
      write(file, c.data);
      EXPECT_FALSE(tool_accepts(keys_.pub(), file, c.signature, dir_.path()));
      auto ours = we_accept(c.data, c.signature, keys_.pub_base64());
      ASSERT_FALSE(ours);
      // Searching backwards from position 0 can only match at the start, so this is a prefix test
      // that lets the message go on with details.
      EXPECT_EQ(ours.error().rfind(c.error_start, 0), 0u) << ours.error();
    }
  }
}

TEST(PublicKeyText, KeyLineAloneOrWholeFile) {
  // The bare key line and the complete two-line file must give the same key and key id, so
  // settings may hold either form.
  const std::string line = "RWR90V8h1tXSYf6zlddWjgt5dqBbZqaD5mbsVSseerycITgFv4z7ecNZ";
  auto alone = parse_public_key(line);
  auto file = parse_public_key("untrusted comment: minisign public key: 61D2D5D6215FD17D\n" + line + "\n");
  ASSERT_TRUE(alone && file);
  EXPECT_EQ(alone->key, file->key);
  EXPECT_EQ(alone->key_id, file->key_id);
  EXPECT_FALSE(parse_public_key("RWR90V8h1tXSYf6zlddWjgt5"));
  EXPECT_FALSE(parse_public_key_base64("%%%"));
}

TEST(UpdaterSettingsText, CompiledInSettingsParse) {
  // Reads the configuration from the source tree, so a bad endpoint or key there fails this test.
  std::ifstream in(std::string(DORNIX_SOURCE_DIR) + "/config/plugins.json");
  auto plugins = nlohmann::json::parse(in);
  auto settings = parse_updater_settings(&plugins["updater"]);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints, (std::vector<std::string>{"https://app.dornix.dev/releases/latest.json"}));
  nlohmann::json bad = {{"endpoints", {"https://x"}}, {"pubkey", "not a key"}};
  EXPECT_FALSE(parse_updater_settings(&bad));
  // A null pointer stands for settings without an updater section and is reported as an error.
  EXPECT_FALSE(parse_updater_settings(nullptr));
}

}  // namespace
}  // namespace dornix::update
