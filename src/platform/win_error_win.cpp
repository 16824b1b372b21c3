/*
 * Asks the system for the text of an error code, converts it to UTF-8 and trims its end.
 */
#include <windows.h>

#include <cstring>

#include "base/utf8.hpp"
#include "platform/win_error.hpp"

namespace dornix::platform {

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  // No arguments are passed, so inserts such as %1 must stay as text. The system allocates the
  // buffer, which LocalFree must release.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = base::narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()) != nullptr) text.pop_back();
  return text;
}

}  // namespace dornix::platform
