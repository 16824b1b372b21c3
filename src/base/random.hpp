#pragma once
// Random bytes from the system's cryptographic source. A source that cannot be read is a fatal
// error: nothing here may go on with a guessable token.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dornix::base {

void random_bytes(std::span<std::uint8_t> out);
// `bytes` random bytes as lower-case hexadecimal (2 x bytes characters).
std::string random_hex(std::size_t bytes);

}  // namespace dornix::base
