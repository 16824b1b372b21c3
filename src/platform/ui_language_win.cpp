#include <windows.h>

#include "base/utf8.hpp"
#include "platform/ui_language.hpp"

namespace dornix::platform {

// The size is asked first, then the list read into a buffer of exactly that size. A list that
// does not end in its double terminator, or whose first entry is not well-formed UTF-16, counts
// as no list.
std::vector<std::string> preferred_ui_languages() {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)) return {};
  if (size < 2 || size > 65536) return {};
  std::wstring buffer(size, L'\0');
  ULONG length = size;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &length)) return {};
  if (count == 0 || length > buffer.size() || length < 2) return {};
  if (buffer[length - 1] != L'\0' || buffer[length - 2] != L'\0') return {};

  std::vector<std::string> languages;
  std::wstring_view rest(buffer.data(), length - 1);
  while (!rest.empty()) {
    std::size_t end = rest.find(L'\0');
    std::wstring_view entry = rest.substr(0, end);
    std::optional<std::string> text = base::utf16_to_utf8(std::u16string(entry.begin(), entry.end()));
    if (!text) {
      if (languages.empty()) return {};
      text = base::narrow(entry);
    }
    languages.push_back(std::move(*text));
    if (end == std::wstring_view::npos || languages.size() >= count) break;
    rest.remove_prefix(end + 1);
  }
  return languages;
}

}  // namespace dornix::platform
