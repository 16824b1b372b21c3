/*
 * Computes a keyed 128-bit hash. The keys seed four state words, the message is compressed into
 * them eight bytes at a time, and two finalisations of the same running state give the two output
 * words.
 */
#include "base/siphash.hpp"

#include <bit>
#include <cstddef>

namespace dornix::base {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }

  // Leaves the state advanced, which is why a second call yields a different word.
  std::uint64_t finish_word() {
    for (int i = 0; i < 3; ++i) round();  // three finalisation rounds
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Message words are little-endian whatever the host's byte order.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // marks the 128-bit output form

  const std::size_t size = message.size();
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(message.data() + i, 8));
  // The last word carries the 0 to 7 leftover bytes at the bottom and the length modulo 256 in the
  // top byte. With 10 bytes, 2 are left over and the top byte is 0x0A; an empty message still
  // compresses one zero word.
  const std::uint64_t last =
      load_le(message.data() + whole, size - whole) | (static_cast<std::uint64_t>(size & 0xff) << 56);
  s.compress(last);

  SipHash128 out;
  s.v2 ^= 0xee;
  out.h1 = s.finish_word();
  // h2 continues from the state that h1 left, so these steps cannot be reordered.
  s.v1 ^= 0xdd;
  out.h2 = s.finish_word();
  return out;
}

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return siphash13_128(
      k0, k1, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

}  // namespace dornix::base
