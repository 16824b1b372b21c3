/*
 * Reads minisign public keys and signature files and checks a package's bytes against them with
 * libsodium. Text is split into lines, decoded from base64 and cut into fixed-size fields, with
 * the length checked before anything is copied. The text overload of verify_signature parses both
 * inputs and hands them to the other overload, which does the cryptographic work. Malformed input
 * and failed checks come back as base::Error, while a failed libsodium initialisation throws.
 */
#include "update/signature.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace dornix::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Concurrent first callers wait for a single initialisation. If it throws, the flag stays unset
// and the next call tries again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  });
}

// The lines are views into `text`, which must outlive them. A final line break adds no empty line,
// but an empty line in between is kept, so line positions stay meaningful to the parsers.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  // Four characters carry three bytes, and the extra three bytes cover what the integer division
  // drops. A key line of 56 characters gets 45 bytes of room and is cut to 42 below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an `end` pointer, the decoder stops at the first foreign character without failing, so
  // success also requires that it stopped at the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

base::Expected<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  std::string_view key_line;
  // With two or more lines the first must be the comment, and lines after the second are ignored.
  // A bare key line may end in a line break, since that still counts as one line.
  if (lines.size() >= 2 && lines[0].starts_with(kUntrustedPrefix))
    key_line = lines[1];
  else if (lines.size() == 1)
    key_line = lines[0];
  else
    return base::Error{"The public key is malformed: expected a comment line and a key line"};
  auto raw = decode_base64(trim_ascii(key_line));
  if (!raw || raw->size() != 42)
    return base::Error{"The public key is malformed: the key line is not 42 bytes of base64"};
  if (raw->compare(0, 2, "Ed") != 0) return base::Error{"The public key uses an unsupported signature algorithm"};
  PublicKey key;
  // The 42 bytes are 2 for the algorithm, 8 for the key id from offset 2 and 32 for the key from
  // offset 10.
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Two layers of base64 are undone: this one gives the text of the key file, and parse_public_key
// decodes the key line inside it.
base::Expected<PublicKey> parse_public_key_base64(std::string_view base64) {
  auto file = decode_base64(trim_ascii(base64));
  if (!file) return base::Error{"The public key is malformed: not base64"};
  return parse_public_key(*file);
}

base::Expected<Signature> parse_signature(std::string_view text) {
  // Empty lines at the end are dropped, while one elsewhere counts towards the four and shifts the
  // lines after it.
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return base::Error{"The signature is malformed: expected four lines"};
  if (!lines[0].starts_with(kUntrustedPrefix))
    return base::Error{"The signature is malformed: the first line is not an untrusted comment"};
  auto raw = decode_base64(trim_ascii(lines[1]));
  if (!raw || raw->size() != 74)
    return base::Error{"The signature is malformed: the signature line is not 74 bytes of base64"};
  Signature sig;
  // "ED" marks a signature over the file's hash, "Ed" one over the file itself, which leaves
  // prehashed false.
  if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0)
    return base::Error{"The signature uses an unsupported signature algorithm"};
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrustedPrefix))
    return base::Error{"The signature is malformed: the third line is not a trusted comment"};
  // Not trimmed, unlike the base64 lines: the global signature covers the comment's exact bytes,
  // so a lost trailing space would make its check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(trim_ascii(lines[3]));
  if (!global || global->size() != 64)
    return base::Error{"The signature is malformed: the comment signature is not 64 bytes of base64"};
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

base::Expected<void> verify_signature(std::span<const std::uint8_t> data, const Signature& sig, const PublicKey& key) {
  ensure_sodium();
  // Compared first, so a signature from another key gets its own error before the whole package is
  // hashed.
  if (sig.key_id != key.key_id) return base::Error{std::string(kDifferentKeyError)};
  int verified;
  if (sig.prehashed) {
    // Unkeyed and at the full 64 bytes; another length would give a different hash, and prehashed
    // signatures would no longer match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return base::Error{std::string(kSignatureFailedError)};
  // The second signature covers the 64 bytes of the first followed by the comment, which ties them
  // together: a comment taken from another signature file fails here.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return base::Error{std::string(kCommentSignatureFailedError)};
  return {};
}

base::Expected<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                                      std::string_view public_key_base64) {
  auto key = parse_public_key_base64(public_key_base64);
  if (!key) return key.failure();
  auto sig = parse_signature(signature_text);
  if (!sig) return sig.failure();
  return verify_signature(data, *sig, *key);
}

}  // namespace dornix::update
