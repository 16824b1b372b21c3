/*
 * Passes wide strings through the UTF-16 codec by copying units one for one, without any check.
 */
#include "base/utf8.hpp"

namespace dornix::base {

std::wstring widen(std::string_view text) {
  std::u16string u = utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view text) { return utf16_to_utf8_lossy(std::u16string(text.begin(), text.end())); }

}  // namespace dornix::base
