/*
 * Reads the user's preferred interface languages, in the order the system gives them. Windows is
 * asked through its API and the UTF-16 answer converted; elsewhere the LANGUAGE variable is split
 * at colons. An empty vector means that no preference could be read.
 */
#include "shell/core/ui_language.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <utility>

#include "shell/core/text.hpp"
#else
#include <cstdlib>
#include <string_view>
#endif

namespace dornix::shell {

#ifdef _WIN32

namespace {

// Strict UTF-16 to UTF-8; false on an unpaired surrogate.
bool utf16_to_utf8(const wchar_t* units, std::size_t count, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count) return false;
      std::uint32_t low = static_cast<std::uint16_t>(units[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    append_utf8(out, static_cast<char32_t>(c));
  }
  return true;
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
  ULONG count = 0;
  ULONG size = 0;
  // With a null buffer the call reports the needed size in `size`, counted in UTF-16 units.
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
  // The bound leaves out the closing NUL, which would add an empty entry: "en-US", NUL, "de-DE",
  // NUL, NUL has length 13, so entries end at 5 and 11, and 12 is not visited.
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (buffer[i] != L'\0') continue;
    std::string entry;
    if (!utf16_to_utf8(buffer.data() + start, i - start, entry)) break;
    languages.push_back(std::move(entry));
    start = i + 1;
  }
  return languages;
}

#else

std::vector<std::string> preferred_ui_languages() {
  const char* value = std::getenv("LANGUAGE");
  if (value == nullptr || *value == '\0') return {};
  std::vector<std::string> languages;
  std::string_view rest(value);
  for (;;) {
    auto colon = rest.find(':');
    // Without a colon the count is npos, which takes the whole rest. Empty parts are kept:
    // "de::en" gives "de", "" and "en".
    languages.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return languages;
}

#endif

}  // namespace dornix::shell
