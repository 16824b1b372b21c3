#pragma once
// Signatures of update packages in the minisign format (Ed25519): the public key, the
// signature file, and the check of a package against both.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace dornix::update {

inline constexpr std::string_view kDifferentKeyError =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kSignatureFailedError = "The signature verification failed";
inline constexpr std::string_view kCommentSignatureFailedError = "The trusted comment signature verification failed";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // the signature covers the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key's own line (base64 of "Ed", the key id and the key), or the whole key file with
// its comment line.
base::Expected<PublicKey> parse_public_key(std::string_view text);
// The base64 of a key file, as the updater's settings hold it.
base::Expected<PublicKey> parse_public_key_base64(std::string_view base64);
// The four lines of a signature file.
base::Expected<Signature> parse_signature(std::string_view text);

// The key id first, then the signature of the data, then that of the trusted comment.
base::Expected<void> verify_signature(std::span<const std::uint8_t> data, const Signature& signature,
                                      const PublicKey& key);
base::Expected<void> verify_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                                      std::string_view public_key_base64);

// Standard base64 with padding; nothing for a text that is not.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace dornix::update
