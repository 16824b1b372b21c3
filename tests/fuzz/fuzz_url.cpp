// libFuzzer harness for the URL parser and the URL-pattern compiler. Not part of the normal
// build; for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//     tests/fuzz/fuzz_url.cpp src/shell/core/url.cpp src/shell/core/pattern.cpp
//     -licuuc -lre2 -o fuzz_url && ./fuzz_url -max_total_time=60 CORPUS_DIR
//
// Checks that a parsed URL serialises to a text that parses back to the same record and the
// same text, and that pattern compilation either succeeds or reports PatternError.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/core/pattern.hpp"
#include "shell/core/url.hpp"

using dornix::shell::parse_url;
using dornix::shell::PatternError;
using dornix::shell::UrlPattern;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto url = parse_url(input)) {
    const std::string href = url->href();
    const auto again = parse_url(href);
    if (!again || !(*again == *url) || again->href() != href) std::abort();
    // The canonical text is already free of what preprocessing would strip.
    for (const char c : href) {
      if (c == '\t' || c == '\n' || c == '\r') std::abort();
    }
  }

  try {
    const UrlPattern pattern = UrlPattern::compile(input);
    (void)pattern.matches(std::string_view("http://127.0.0.1:1420/index.html?x=1#f"));
    if (const auto url = parse_url(input)) (void)pattern.matches(*url);
  } catch (const PatternError&) {
  }
  return 0;
}
