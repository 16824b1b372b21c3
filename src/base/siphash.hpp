#pragma once
// SipHash-1-3 with its 128-bit output: the keyed hash behind the embedded asset table.
#include <cstdint>
#include <span>
#include <string_view>

namespace dornix::base {

struct SipHash128 {
  std::uint64_t h1 = 0;  // the first output word
  std::uint64_t h2 = 0;  // the second output word
  friend bool operator==(const SipHash128&, const SipHash128&) = default;
};

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message);
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message);

}  // namespace dornix::base
