/*
 * Plans the perfect-hash layout for a set of keys, and answers requests from a table of that
 * shape. plan_perfect_hash tries hash keys until try_layout gives every key its own slot.
 * PerfectHashMap::find repeats the same arithmetic at lookup, so both sides must keep using
 * key_hashes, displaced_index and the same bucket choice. A request enters at
 * resolve_asset_request, which turns its path into candidate keys; lookup_asset finds the entry
 * for a key and brotli_decode unpacks its body.
 */
#include "shell/core/assets.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <numeric>

#include <brotli/decode.h>

namespace dornix::shell {
namespace {

// Average keys per displacement bucket: fewer pairs to store, still quick to place.
constexpr std::size_t kKeysPerBucket = 5;
// Counts first_key itself, so at most 63 derived keys are tried after it.
constexpr int kKeyAttempts = 64;

// Moves the state by a fixed step and returns a scrambled copy of it. The sequence depends on the
// starting value alone, which keeps the layout reproducible.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One attempt with one hash key: buckets with the most keys are placed first, each with the
// first pair (in order of first, then second) that puts all its keys on free, distinct slots.
std::optional<PerfectHashLayout> try_layout(std::span<const std::string_view> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  // Rounds up, so 11 keys give (11 + 4) / 5 = 3 buckets, and one key still gives a bucket to take
  // the modulus by.
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<KeyHashes> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = key_hashes(hash_key, keys[i]);
    // PerfectHashMap::find picks its pair by g modulo the number of displacements, so the layout
    // must hold one pair per bucket, empty buckets included.
    buckets[hashes[i].g % bucket_count].push_back(i);
  }
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Large buckets need several free slots at once, so they go first, while the table is still
  // empty; single keys can fill the gaps. The stable sort keeps equal buckets in index order, so
  // the result does not vary between library implementations.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHashLayout layout{hash_key, std::vector<Displacement>(bucket_count), std::vector<std::size_t>(n)};
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> slots;
  for (const std::size_t b : order) {
    const auto& members = buckets[b];
    // An empty bucket keeps the pair 0, 0. An unknown key that hashes here still reaches some
    // entry, and the path comparison in find turns it away.
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        const Displacement d{d1, d2};
        slots.clear();
        bool fits = true;
        for (const std::size_t key : members) {
          // With n = 5, f1 = 7, f2 = 3 and the pair 1, 2 the slot is (2 + 7 * 1 + 3) % 5 = 2.
          const std::size_t slot = displaced_index(hashes[key], d, n);
          // `taken` covers the buckets placed earlier and `slots` the keys of this one. Nothing is
          // marked until the whole bucket fits, so a failed pair needs no undoing.
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
            fits = false;
            break;
          }
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t i = 0; i < members.size(); ++i) {
          taken[slots[i]] = true;
          layout.slot_of[members[i]] = slots[i];
        }
        layout.displacements[b] = d;
        placed = true;
      }
    }
    // One bucket that fits nowhere ends the attempt; the caller starts over with another hash key,
    // which deals the keys into new buckets.
    if (!placed) return std::nullopt;
  }
  return layout;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<PerfectHashLayout> plan_perfect_hash(std::span<const std::string_view> keys, std::uint64_t first_key) {
  // Sorts a copy, because slot_of is indexed by the caller's order. Equal keys have equal hashes
  // and would share a slot under every pair, so they are refused before any search.
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  if (keys.empty()) return PerfectHashLayout{first_key, {}, {}};

  std::uint64_t state = first_key;
  std::uint64_t hash_key = first_key;
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    if (auto layout = try_layout(keys, hash_key)) return layout;
    hash_key = splitmix64(state);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // Running out of memory is thrown, which keeps it apart from a bad stream, reported as an empty
  // result.
  if (!decoder) throw std::bad_alloc();

  // The floor of 64 keeps the size above zero, so doubling it always makes room: a 100-byte stream
  // gets 100, then 200, then 400 bytes.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  for (;;) {
    // Worked out anew each round, since growing the vector may move it. The input position carries
    // over from the previous call.
    std::size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = static_cast<std::size_t>(next_out - out.data());
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the stream's last meta-block mean the body is not what was stored.
        if (avail_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short: never hand out a partial body
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup_asset(std::string_view path) const {
  const AssetEntry* entry = assets_.find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->body);
}

// The views point into the table's data and nothing is decompressed.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(assets_.entries.size());
  for (const AssetEntry& entry : assets_.entries) out.emplace_back(entry.path, entry.body);
  return out;
}

// A page without an entry of its own gets just the global hashes.
std::vector<CspHash> AssetTable::content_hashes(std::string_view page) const {
  std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
  if (const PageHashes* own = page_hashes_.find(page)) out.insert(out.end(), own->hashes.begin(), own->hashes.end());
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  struct Type {
    std::string_view extension, content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},     {".css", "text/css"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
  };
  // Only the last segment counts, and it must be longer than the extension: "/a/x.css" is
  // text/css, while "/a/.css" falls through to the default. The comparison is case-sensitive.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Type& type : kTypes)
    if (name.size() > type.extension.size() && name.ends_with(type.extension)) return type.content_type;
  return "application/octet-stream";
}

namespace {

std::string as_key(std::string_view path) {
  std::string key;
  if (!path.starts_with('/')) key.push_back('/');
  key.append(path);
  return key;
}

}  // namespace

std::optional<AssetResponse> resolve_asset_request(const AssetTable& table, std::string_view request_path) {
  // Done before decoding, so an escaped slash at the end ("%2F") is not dropped.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = base::percent_decode(request_path);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  // Keys are compared byte for byte, so a decoded ".." or NUL names no entry: nothing here
  // touches a file system.
  const std::string candidates[] = {as_key(path), as_key(path + ".html"), as_key(path + "/index.html"),
                                    as_key("index.html")};
  for (const std::string& key : candidates) {
    // A body that does not decode counts as missing, and the next candidate is tried. The content
    // type follows the key that matched, so "/docs" answered from "/docs.html" is text/html.
    if (auto body = table.lookup_asset(key))
      return AssetResponse{std::move(*body), std::string(asset_content_type(key))};
  }
  return std::nullopt;
}

}  // namespace dornix::shell
