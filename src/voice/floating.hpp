#pragma once
// The floating "mascot" and "assistant" windows on the backend's origin.
#include <cstdint>

#include "shell/core/handle.hpp"

namespace dornix::voice {

// Stores the port and creates the floating windows that do not exist yet (only the assistant
// under Wayland), hidden.
void create_floating_windows(const shell::AppHandle& app, std::uint16_t port);

}  // namespace dornix::voice
