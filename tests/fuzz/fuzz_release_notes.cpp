// libFuzzer harness for the release notes of the update offer; tools/test-fuzz.sh builds and
// runs it.
//
// Checks that every block, in either language, is empty or two line feeds and valid UTF-8 of
// at most 801 more characters with no control character but the line feed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "update/notes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const bool spanish : {false, true}) {
    const std::string block = dornix::update::extract_release_notes(body, spanish);
    if (block.empty()) continue;
    if (block.rfind("\n\n", 0) != 0 || !dornix::base::is_valid_utf8(block)) std::abort();
    if (dornix::update::count_chars(block) > 803) std::abort();
    for (std::size_t i = 2; i < block.size();) {
      const auto step = dornix::base::next_utf8(block, i);
      const char32_t c = step.code_point;
      if ((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f)) std::abort();
      i += step.length;
    }
  }
  return 0;
}
