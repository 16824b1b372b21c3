// voice_set_tray and the tray menu's picks.
#include "shell/services/tray.hpp"
#include "shell/core/context.hpp"
#include "voice/commands.hpp"
#include "voice/services.hpp"

namespace dornix::voice {

namespace {
constexpr const char* kTrayFailed = "voice_tray_failed";
}

TrayTexts tray_texts(bool spanish) {
  if (spanish) return {"Hablar", "Mostrar ventana", "Salir"};
  return {"Talk", "Show window", "Quit"};
}

void handle_tray_menu_event(const shell::AppHandle& app, const std::string& id) {
  // The three ids below are all 10 characters long; a menu entry with an id of another length
  // would be dropped here.
  if (id.size() != 10) return;
  if (id == "voice_talk") {
    activate_voice(app, "tray");
  } else if (id == "voice_open") {
    show_main_window(app);
  } else if (id == "voice_quit") {
    request_exit(app);
  }
}

// Turning the tray on when it is on, or off when it is off, resolves without touching the
// registry. The lock is held across the build, so two calls cannot create two icons.
void voice_set_tray(const shell::Invoke& call) {
  auto enabled = shell::arg_or_reject<bool>(call, "enabled");
  if (!enabled) return;
  const shell::AppHandle app = call.app();
  auto& state = app.state<VoiceState>();
  auto guard = state.tray.lock();
  if (!guard) {
    call.reject(kTrayFailed);
    return;
  }
  std::optional<TrayHandle>& slot = **guard;
  if (!*enabled) {
    std::optional<TrayHandle> held = std::exchange(slot, std::nullopt);
    if (held) {
      // The slot's reference is dropped first, then the one that the registry hands back, so both
      // are gone before the call resolves.
      held.reset();
      shell::TrayIconHandle registered = app.state<shell::Tray>().remove_icon(std::string(kTrayId));
      registered.reset();
    }
    guard.reset();
    call.resolve(nullptr);
    return;
  }
  if (slot) {
    guard.reset();
    call.resolve(nullptr);
    return;
  }
  // Decided at each build, so a language change shows once the tray has been turned off and on
  // again.
  const bool spanish = state.prefers_spanish ? state.prefers_spanish(state.data_dir) : false;
  const TrayTexts texts = tray_texts(spanish);
  shell::TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = {{"voice_talk", texts.talk, true, std::nullopt},
               {"voice_open", texts.open, true, std::nullopt},
               {"voice_quit", texts.quit, true, std::nullopt}};
  spec.menu_on_left_click = true;
  if (const auto& icon = app.context().window_icon) {
    spec.image =
        shell::TrayImage{std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.end()), icon->width, icon->height};
    // The size already used as the main image is left out of the alternatives.
    for (const auto& size : app.context().icon_sizes)
      if (size.width != icon->width || size.height != icon->height)
        spec.other_sizes.push_back(
            shell::TrayImage{std::vector<std::uint8_t>(size.rgba.begin(), size.rgba.end()), size.width, size.height});
  }
  auto built = app.state<shell::Tray>().build_icon(app, std::move(spec), &handle_tray_menu_event);
  if (!built) {
    guard.reset();
    call.reject(kTrayFailed);
    return;
  }
  // Filled after a successful build alone; a failed one leaves the slot empty, so the next request
  // to turn the tray on builds again.
  slot = std::move(*built);
  guard.reset();
  call.resolve(nullptr);
}

}  // namespace dornix::voice
