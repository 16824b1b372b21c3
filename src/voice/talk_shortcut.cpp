// The push-to-talk shortcut: voice_set_shortcut and its handler.
#include <optional>

#include "base/text.hpp"
#include "voice/accelerator.hpp"
#include "voice/commands.hpp"
#include "voice/services.hpp"

namespace dornix::voice {

namespace {
constexpr const char* kUnsupported = "voice_shortcut_unsupported";
constexpr const char* kInvalid = "voice_shortcut_invalid";
constexpr const char* kTaken = "voice_shortcut_taken";
}  // namespace

// Press and release each emit one event under the same name that activate_voice uses, told apart
// by "state".
void handle_talk_shortcut(const shell::AppHandle& app, const shell::Accelerator&, shell::ShortcutState state) {
  nlohmann::json payload = nlohmann::json::object();
  payload["source"] = "shortcut";
  payload["state"] = state == shell::ShortcutState::Pressed ? "pressed" : "released";
  (void)app.emit(kVoiceActivateEvent, payload);
}

// Replaces the shortcut, or clears it for null or blank text. The lock is held from the comparison
// to the last write of the slot, so two calls cannot interleave their registrations.
void voice_set_shortcut(const shell::Invoke& call) {
  auto accelerator = shell::arg_or_reject<std::optional<std::string>>(call, "accelerator");
  if (!accelerator) return;
  const shell::AppHandle app = call.app();
  auto& state = app.state<VoiceState>();
  auto& shortcuts = app.state<shell::GlobalShortcuts>();

  std::optional<Shortcut> wanted;
  if (*accelerator) {
    const std::string_view trimmed = base::trim_white_space(**accelerator);
    if (!trimmed.empty()) {
      // Checked after the blank test, so clearing still works on Wayland.
      if (state.wayland) {
        call.reject(kUnsupported);
        return;
      }
      auto parsed = parse_accelerator(trimmed);
      if (!parsed) {
        call.reject(kInvalid);
        return;
      }
      wanted = std::move(*parsed);
    }
  }

  auto guard = state.talk_shortcut.lock();
  if (!guard) {
    call.reject(kTaken);
    return;
  }
  std::optional<Shortcut>& slot = **guard;
  if (slot == wanted) {
    guard.reset();
    call.resolve(nullptr);
    return;
  }
  // The slot is emptied first, so that it names no shortcut unless a registration below succeeds.
  std::optional<Shortcut> old = std::exchange(slot, std::nullopt);
  if (old) (void)shortcuts.unregister_shortcut(app, *old);
  if (!wanted) {
    guard.reset();
    call.resolve(nullptr);
    return;
  }
  if (shortcuts.register_shortcut(app, *wanted, &handle_talk_shortcut)) {
    slot = std::move(wanted);
    guard.reset();
    call.resolve(nullptr);
    return;
  }
  // The new shortcut was refused, so the old one is put back, yet the call is still rejected. If
  // that fails too, the slot stays empty and a later request for the old shortcut is tried again
  // instead of ending at the equality test.
  if (old && shortcuts.register_shortcut(app, *old, &handle_talk_shortcut)) slot = std::move(old);
  guard.reset();
  call.reject(kTaken);
}

}  // namespace dornix::voice
