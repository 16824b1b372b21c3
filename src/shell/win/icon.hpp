#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

namespace dornix::shell::win {

// A 32-bit icon from RGBA rows, top row first; null when the system refuses it. The caller
// destroys it (DestroyIcon).
HICON make_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

}  // namespace dornix::shell::win
