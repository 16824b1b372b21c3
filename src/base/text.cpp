#include "base/text.hpp"

#include "base/utf8.hpp"

#include <cstdint>

namespace dornix::base {

namespace {

// One pass over the text: [begin, end) spans the code points that are not white space, from
// the first to the last. Bytes that do not decode count as text, not white space.
void span_of_text(std::string_view t, std::size_t* begin, std::size_t* end) {
  bool seen = false;
  *begin = t.size();
  *end = 0;
  for (std::size_t i = 0; i < t.size();) {
    const Utf8Step step = next_utf8(t, i);
    const bool space = step.valid && is_white_space(step.code_point);
    const std::size_t next = i + (step.valid ? step.length : 1);
    if (!space) {
      if (!seen) *begin = i;
      seen = true;
      *end = next;
    }
    i = next;
  }
  if (!seen) *begin = *end = t.size();
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_end(std::string_view t) {
  std::size_t begin, end;
  span_of_text(t, &begin, &end);
  return begin == t.size() ? t.substr(0, 0) : t.substr(0, end);
}

std::string_view trim_white_space(std::string_view t) {
  std::size_t begin, end;
  span_of_text(t, &begin, &end);
  return t.substr(begin, end - begin);
}

}  // namespace dornix::base
