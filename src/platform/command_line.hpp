#pragma once
// Windows command lines: one string the child splits back into its arguments.
#include <string>

namespace dornix::platform {

// Appends `arg`, space-separated, quoted the way the C runtime and CommandLineToArgvW split it.
void append_quoted(std::wstring& line, const std::wstring& arg);

}  // namespace dornix::platform
