#pragma once
// The embedded asset table: a read-only perfect-hash map from asset path to a Brotli-compressed
// body, laid down as static data when the program is made. A table value only refers to that
// data, so making or copying one allocates nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/siphash.hpp"

namespace dornix::shell {

// One stored asset: its path ("/" first, "/" between folders) and its Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> body;
};

// The displacement pair that a bucket of the perfect-hash map uses to place its keys.
struct Displacement {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  friend bool operator==(const Displacement&, const Displacement&) = default;
};

// A content-security hash that the shell would add to a page's policy.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view value;  // e.g. "'sha256-...'"
};

// The content-security hashes of one page.
struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

// The three numbers that the hash of a key gives the perfect-hash map.
struct KeyHashes {
  std::uint32_t g = 0;   // picks the displacement pair
  std::uint32_t f1 = 0;  // scaled by the pair's first number
  std::uint32_t f2 = 0;  // added to the pair's second number
};

inline KeyHashes key_hashes(std::uint64_t hash_key, std::string_view key) {
  const base::SipHash128 h = base::siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

// The entry index that a displacement pair gives a key; 32-bit arithmetic wraps on purpose.
inline std::size_t displaced_index(const KeyHashes& h, Displacement d, std::size_t entry_count) {
  const std::uint32_t mixed = d.second + h.f1 * d.first + h.f2;
  return mixed % entry_count;
}

// A read-only view of a hash-and-displace map over entries that carry a `path`.
template <typename Entry>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  // The entry stored under exactly this key, or null. Without displacements nothing is hashed.
  const Entry* find(std::string_view key) const {
    if (displacements.empty() || entries.empty()) return nullptr;
    const KeyHashes h = key_hashes(hash_key, key);
    const Displacement d = displacements[h.g % displacements.size()];
    const Entry& entry = entries[displaced_index(h, d, entries.size())];
    return entry.path == key ? &entry : nullptr;
  }
};

// Where the generator placed each key: `slot_of[i]` is the entry index of keys[i].
struct PerfectHashLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slot_of;
};

// Chooses a hash key (first_key, then a fixed sequence derived from it) and displacement pairs
// so that every key lands on its own entry index. Deterministic for the same keys in the same
// order. Nothing when the keys repeat (no layout can tell them apart) or no key in the sequence
// works out. No keys give no displacements.
std::optional<PerfectHashLayout> plan_perfect_hash(std::span<const std::string_view> keys, std::uint64_t first_key);

class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr AssetTable(PerfectHashMap<AssetEntry> assets, std::span<const CspHash> global_hashes,
                       PerfectHashMap<PageHashes> page_hashes)
      : assets_(assets), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The decompressed body stored under exactly `path`, in a new buffer, decoded anew on each
  // call. Nothing when no entry has that path or its stream does not decode completely.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path) const;

  // Every entry in stored order, bodies as stored (compressed).
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;

  // The hashes for every page followed by those of this page.
  std::vector<CspHash> content_hashes(std::string_view page) const;

  const PerfectHashMap<AssetEntry>& assets() const { return assets_; }
  std::span<const CspHash> global_hashes() const { return global_hashes_; }
  const PerfectHashMap<PageHashes>& page_hashes() const { return page_hashes_; }

 private:
  PerfectHashMap<AssetEntry> assets_;
  std::span<const CspHash> global_hashes_;
  PerfectHashMap<PageHashes> page_hashes_;
};

// Decodes a whole Brotli stream; nothing when it is malformed, cut short or followed by extra
// bytes. The output buffer starts at the stream's own length and grows.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// What the shell's asset origin answers for a request path.
struct AssetResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
};

// Content type by the path's extension ("text/html" for ".html").
std::string_view asset_content_type(std::string_view path);

// Resolves the path of a request to the asset origin (the URL's path, without query or
// fragment): one trailing "/" dropped, percent-escapes decoded (a malformed escape stays as
// written), "" meaning "index.html"; then the path, path + ".html", path + "/index.html" and
// "index.html" are tried as keys in that order. Nothing when none of them is stored.
std::optional<AssetResponse> resolve_asset_request(const AssetTable& table, std::string_view request_path);

}  // namespace dornix::shell
