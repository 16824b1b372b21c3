/*
 * Converts text between UTF-8 and UTF-16 and fetches system messages as UTF-8. Widening repairs
 * the input first and then leaves the work to the system; both narrowing functions share one
 * hand-written loop and differ only in what an unpaired surrogate does. system_message passes its
 * text through the lenient one, so odd units cannot make it fail.
 */
#include <windows.h>

#include <cstring>

#include "base/text.hpp"
#include "platform/wide_text.hpp"

namespace dornix::platform {

std::wstring widen(std::string_view utf8) {
  const std::string valid = base::utf8_lossy(utf8);
  // The system call refuses a length of zero, so empty text returns before it.
  if (valid.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  return out;
}

namespace {

// Walks the units by hand: the system converter's handling of lone surrogates differs
// between versions.
std::optional<std::string> convert(std::wstring_view utf16, bool strict) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = static_cast<char16_t>(utf16[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size()) {
      char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
        base::append_utf8(out, c);
        continue;
      }
    }
    // A high half without its low one, or a low one alone; the next unit is not consumed and gets
    // its own round.
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return std::nullopt;
      c = 0xFFFD;
    }
    base::append_utf8(out, c);
  }
  return out;
}

}  // namespace

// Without strict, convert has no path that returns nothing, so the dereference holds.
std::string narrow(std::wstring_view utf16) { return *convert(utf16, false); }

std::optional<std::string> narrow_strict(std::wstring_view utf16) { return convert(utf16, true); }

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()) != nullptr) text.pop_back();
  return text;
}

}  // namespace dornix::platform
