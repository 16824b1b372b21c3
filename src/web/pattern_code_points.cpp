// Pattern text as code points, for both pattern kinds. The URLPattern Standard reads its input
// as a string of Unicode scalar values; we keep any byte that is not well-formed UTF-8 as a code
// point of its own (see kRawByteBase) instead of turning it into U+FFFD, so that a pattern
// never matches text it does not contain byte for byte.

#include "base/utf8.hpp"
#include "web/pattern_internal.hpp"

namespace dornix::web::pattern_detail {

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Step step = base::next_utf8(s, i);
    if (step.valid) {
      out += step.code_point;
      i += step.length;
    } else {
      out += static_cast<char32_t>(kRawByteBase + static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) {
    if (c >= kRawByteBase) {
      out += static_cast<char>(c - kRawByteBase);
    } else {
      base::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace dornix::web::pattern_detail
