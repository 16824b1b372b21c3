/*
 * Draws 32 random bytes from the kernel on the first call and keeps them as 64 lowercase hex
 * digits for the rest of the process.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "shell/core/bridge.hpp"
#include "shell/core/fatal.hpp"

namespace dornix::shell {

const std::string& bridge_key() {
  static const std::string key = [] {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      // May return fewer bytes than asked, or be interrupted by a signal, so the loop carries on
      // from `got`.
      ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal_error("failed to make the page bridge key", std::strerror(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  }();
  return key;
}

}  // namespace dornix::shell
