/*
 * Builds both floating windows through one lambda, so they share the same hidden, undecorated,
 * transparent setup and differ in size, flags and load handler.
 */
#include "voice/floating.hpp"

#include "base/log.hpp"
#include "voice/services.hpp"
#include "voice/state.hpp"

namespace dornix::voice {

void create_floating_windows(const shell::AppHandle& app, std::uint16_t port) {
  auto& state = app.state<VoiceState>();
  if (auto guard = state.backend_port.lock()) **guard = port;
  const bool wayland = state.wayland;

  auto build = [&](std::string_view label, double width, double height, bool floating_flags,
                   shell::PageLoadHandler on_load) -> bool {
    // Makes a repeated call harmless: an existing window is kept as it is and counts as success.
    if (app.find_window(label)) return true;
    auto url = floating_window_url(port, label);
    // A label without an address also counts as success, so it does not hold back the other
    // window.
    if (!url) return true;
    auto builder = window_builder_title(shell::WindowBuilder(std::string(label), shell::WindowUrl::external(*url)));
    builder.backend_port(port)
        .inner_size(width, height)
        .resizable(false)
        .visible(false)
        .decorations(false)
        .focused(false)
        .shadow(false)
        .transparent(true);
    builder.spec().drag_drop_enabled = false;
    builder.spec().accept_first_mouse = true;
    if (floating_flags) builder.skip_taskbar(true).always_on_top(true).visible_on_all_workspaces(true);
    if (on_load) builder.on_page_load(std::move(on_load));
    auto made = app.create_window(std::move(builder));
    if (!made) {
      base::log("voice", "could not create floating windows: " + made.error());
      return false;
    }
    return true;
  };

  // Under Wayland the test stops at its first half and no mascot is built; elsewhere a failed
  // mascot also skips the assistant.
  if (!wayland && !build("mascot", 128, 150, true, nullptr)) return;
  build("assistant", 380, 260, !wayland, &handle_assistant_page_load);
}

}  // namespace dornix::voice
