#pragma once
// UTF-8 <-> UTF-16 for the Windows system calls. Only the *_win.cpp files use it.
#include <optional>
#include <string>
#include <string_view>

namespace dornix::platform {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// UTF-16 to UTF-8, nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

// The system's message for an error code with trailing white space removed; empty when the
// system has none.
std::string system_message(unsigned long code);

}  // namespace dornix::platform
