#include <windows.h>

#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "platform/ui_language.hpp"

namespace dornix::platform {

std::vector<std::string> preferred_ui_languages() {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)) return {};
  if (size < 2 || size > 65536) return {};
  std::vector<wchar_t> buffer(size, L'\0');
  ULONG length = size;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &length)) return {};
  if (count == 0 || length > buffer.size() || length < 2) return {};
  if (buffer[length - 1] != L'\0' || buffer[length - 2] != L'\0') return {};
  // A NUL-separated list ended by a second NUL.
  std::vector<std::string> languages;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (buffer[i] != L'\0') continue;
    auto entry = base::utf16_to_utf8(std::u16string(buffer.begin() + start, buffer.begin() + i));
    if (!entry) break;
    languages.push_back(std::move(*entry));
    start = i + 1;
  }
  return languages;
}

}  // namespace dornix::platform
