#pragma once
// The bodies of the voice commands and the overlay's own threads. The dispatcher
// (handlers.hpp) runs the first three inline on the main thread and every other one as a task
// on the shared async runtime; a task decodes its own arguments and answers the call once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "shell/core/handle.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/window_system.hpp"
#include "shell/services/global_shortcuts.hpp"
#include "voice/state.hpp"

namespace dornix::voice {

inline constexpr std::string_view kVoiceCancelEvent = "dornix:voice-cancel";
inline constexpr std::string_view kMascotHoverEvent = "dornix:voice-mascot-hover";
inline constexpr std::string_view kOpenSettingsEvent = "dornix:open-settings";
inline constexpr std::chrono::seconds kCancelShortcutLifetime{90};
inline constexpr std::chrono::milliseconds kCursorPollInterval{60};
inline constexpr std::string_view kTrayId = "dornix-voice";
inline constexpr std::string_view kTrayTooltip = "Dornix";

// The system the VoicePlatform record names: "linux" or "windows" (commands_linux.cpp,
// commands_win.cpp).
extern const std::string_view kVoiceOs;

// ---- inline commands (main thread) ----
// The VoicePlatform record as compact JSON, its keys in their fixed order.
std::string voice_platform_value(bool wayland);
void voice_platform(const shell::Invoke& call);
void voice_main_shown(const shell::Invoke& call);
void voice_set_keep_alive(const shell::AppHandle& app, bool enabled);

// ---- task commands (async runtime) ----
void voice_quit(const shell::Invoke& call);
void voice_hide_assistant(const shell::Invoke& call);
void voice_open_main(const shell::Invoke& call);
void voice_show_assistant(const shell::Invoke& call);
void voice_set_shortcut(const shell::Invoke& call);
void voice_set_cancel_shortcut(const shell::Invoke& call);
void voice_set_mascot_hit_rects(const shell::Invoke& call);
void voice_set_tray(const shell::Invoke& call);

// ---- talk shortcut ----
void handle_talk_shortcut(const shell::AppHandle& app, const shell::Accelerator& shortcut, shell::ShortcutState state);

// ---- cancel shortcut ----
// Escape without modifiers.
shell::Accelerator cancel_shortcut();
void handle_cancel_shortcut(const shell::AppHandle& app, const shell::Accelerator& shortcut,
                            shell::ShortcutState state);
base::Expected<void> spawn_cancel_deadline_thread(shell::AppHandle app, std::uint64_t generation);
void cancel_deadline_loop(shell::AppHandle app, std::uint64_t generation);

// ---- placement ----
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
// Rounded to the nearest whole number, halves away from zero, then saturated to 32 bits;
// NaN gives 0.
std::int32_t pixel_count(double value);
// The top-left corner of a W x H box beside `anchor`, on the side with more room (a tie goes
// right), centred vertically on it and kept inside `work_area`.
shell::PhysicalPosition place_beside_anchor(const Rect& anchor, std::int32_t width, std::int32_t height,
                                            const Rect& work_area, std::int32_t margin);
// The top-right corner of the work area, `margin` in from both edges, kept inside it.
shell::PhysicalPosition place_in_corner(std::int32_t width, std::int32_t height, const Rect& work_area,
                                        std::int32_t margin);

// ---- hit rectangles and cursor polling ----
// Reads `rects` of a voice_set_mascot_hit_rects call: none for absent or null; the error is
// the decoder's reason (not yet framed as an argument error).
base::Expected<std::optional<std::vector<HitRect>>> decode_hit_rects(const nlohmann::json& value);
// "struct HitRect"
std::string hit_rect_expecting();
// At most four rectangles, each finite with a positive width and height.
bool hit_rects_valid(const std::vector<HitRect>& rects);
bool point_in_rects(const std::vector<HitRect>& rects, double px, double py);
// The diagnostic line of one attempted click-through switch, with its line feed.
std::string mascot_switch_line(double cx, double cy, std::int32_t ox, std::int32_t oy, double scale, bool inside);
// The scale factor as the switch line writes it: shortest round-trip text, positional.
std::string scale_text(double scale);
void spawn_cursor_poll_thread(shell::AppHandle app);
void mascot_cursor_poll_loop(shell::AppHandle app);

// ---- tray ----
void handle_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);
struct TrayTexts {
  std::string talk, open, quit;
};
TrayTexts tray_texts(bool spanish);

// Asks the loop to exit with code 0; ends the process with code 0 when the loop is gone.
void request_exit(const shell::AppHandle& app);

}  // namespace dornix::voice
