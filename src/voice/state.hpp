#pragma once
// The voice overlay's shared record: built once by the setup step, registered with the
// application and looked up by type. Each concern sits behind a lock of its own; no code
// holds two of them at once. A lock whose holder unwound is broken for the rest of the run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"

namespace dornix::voice {

// A registered global shortcut, as the shortcut facility identifies it.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string key;
  std::uint32_t id = 0;
  bool operator==(const Shortcut&) const = default;
};

// A part of the mascot window that takes the cursor, in logical pixels from the top-left
// corner of its content area.
struct HitRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const HitRect&) const = default;
};
inline constexpr std::size_t kMaxHitRects = 4;

// The tray facility's handle of an icon; dropping the last copy removes the icon.
using TrayHandle = std::shared_ptr<void>;

struct CancelShortcutState {
  // When the current registration lapses; absent while disarmed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Registration attempts so far, failed ones included; only grows.
  std::uint64_t generation = 0;
  bool registered = false;
};

struct MascotHitState {
  std::vector<HitRect> rects;  // at most kMaxHitRects
  bool click_through = false;
  bool polling = false;  // at most one polling thread runs
};

struct ActivationState {
  bool assistant_ready = false;  // never cleared once set
  bool pending_cli = false;      // a "cli" activation waits for the assistant page
};

class VoiceState {
 public:
  // `pending_cli`: the launch asked for the assistant. `wayland`: floating windows and
  // global shortcuts are unavailable on this desktop.
  VoiceState(std::filesystem::path data_dir, bool pending_cli, bool wayland = false);
  VoiceState(const VoiceState&) = delete;
  VoiceState& operator=(const VoiceState&) = delete;

  // Fixed at build time, read without synchronisation.
  const std::filesystem::path data_dir;
  base::BrokenMutex<std::optional<Shortcut>> talk_shortcut;
  base::BrokenMutex<std::optional<TrayHandle>> tray;
  base::BrokenMutex<CancelShortcutState> cancel_shortcut;
  base::BrokenMutex<MascotHitState> mascot_hit;
  base::BrokenMutex<ActivationState> activation;
  // The port of the backend's latest listening announcement.
  base::BrokenMutex<std::optional<std::uint16_t>> backend_port;
  const bool wayland;
  // Closing the main window hides it instead of ending the shell.
  std::atomic<bool> keep_alive{false};
};

}  // namespace dornix::voice
