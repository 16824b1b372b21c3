#pragma once
// The system's text for a Windows error code. Only the *_win.cpp files use it.
#include <string>

namespace dornix::platform {

// Trailing white space removed; empty when the system has none.
std::string system_message(unsigned long code);

}  // namespace dornix::platform
