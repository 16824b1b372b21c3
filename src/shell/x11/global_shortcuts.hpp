#pragma once
// Global shortcuts on X11: a passive key grab on the root window for each combination, in
// every Caps Lock / Num Lock variant, so it fires whichever program has the focus.
#include <memory>
#include <optional>
#include <string_view>

#include "shell/services/global_shortcuts.hpp"

namespace dornix::shell::x11 {

// Main thread, after the display is open. Every grab fails with a clear error when the
// display is not an X11 one.
std::unique_ptr<ShortcutDriver> make_shortcut_driver();

// The Linux input-event code of the physical key with this W3C code value; the X key code
// is that plus 8 on every keyboard the X server drives through evdev or libinput.
std::optional<unsigned> input_event_code(std::string_view w3c_code);

}  // namespace dornix::shell::x11
