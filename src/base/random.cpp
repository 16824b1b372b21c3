/*
 * Draws bytes from libsodium, after a checked initialisation, and renders them as hexadecimal
 * text.
 */
#include "base/random.hpp"

#include <sodium.h>

#include <vector>

#include "base/fatal.hpp"

namespace dornix::base {

void random_bytes(std::span<std::uint8_t> out) {
  // A function-local static initialises once even when threads race here; sodium_init returns 1,
  // not an error, if already done.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("the system's random source cannot be read");
  randombytes_buf(out.data(), out.size());
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  random_bytes(raw);
  std::string text(bytes * 2 + 1, '\0');  // the encoder writes a final NUL
  sodium_bin2hex(text.data(), text.size(), raw.data(), raw.size());
  text.pop_back();
  return text;
}

}  // namespace dornix::base
