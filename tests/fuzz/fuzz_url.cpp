// libFuzzer harness for the URL parser and the URL-pattern compiler; tools/test-fuzz.sh builds
// and runs it.
//
// Checks that a parsed URL serialises to a text that parses back to the same record and the
// same text, and that pattern compilation either succeeds or reports an error, never throws.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/pattern.hpp"
#include "web/url.hpp"

using dornix::web::parse_url;
using dornix::web::UrlPattern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto url = dornix::web::parse_url(input)) {
    const std::string href = url->href();
    const auto again = dornix::web::parse_url(href);
    if (!again || !(*again == *url) || again->href() != href) std::abort();
    // The canonical text is already free of what preprocessing would strip.
    for (const char c : href) {
      if (c == '\t' || c == '\n' || c == '\r') std::abort();
    }
  }

  if (const auto pattern = dornix::web::UrlPattern::compile(input)) {
    (void)pattern->matches(std::string_view("http://127.0.0.1:1420/index.html?x=1#f"));
    if (const auto url = dornix::web::parse_url(input)) (void)pattern->matches(*url);
  } else if (pattern.error().empty()) {
    std::abort();
  }
  return 0;
}
