#pragma once
// The voice overlay's shared record: built once by the setup step, registered with the
// application and looked up by type. Each concern sits behind a lock of its own; no code
// holds two of them at once. A lock whose holder unwound is broken for the rest of the run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "shell/services/global_shortcuts.hpp"
#include "shell/services/tray.hpp"

namespace dornix::voice {

// A system-wide shortcut: modifiers and one physical key. Two are the same when both are.
using Shortcut = shell::Accelerator;

// A part of the mascot window that takes the cursor, in logical pixels from the top-left
// corner of its content area.
struct HitRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const HitRect&) const = default;
};
inline constexpr std::size_t kMaxHitRects = 4;

// A reference to the tray icon; the registry holds the other one.
using TrayHandle = shell::TrayIconHandle;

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
  // `prefers_spanish`: the interface-language decision for the tray's texts (English
  // without one).
  using LanguageQuery = std::function<bool(const std::filesystem::path& data_dir)>;
  VoiceState(std::filesystem::path data_dir, bool pending_cli, bool wayland = false,
             LanguageQuery prefers_spanish = nullptr);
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
  const LanguageQuery prefers_spanish;
  // How long an arming of the cancel shortcut lasts; set before the first arming (tests
  // shorten it).
  std::chrono::steady_clock::duration cancel_lifetime = std::chrono::seconds(90);
};

}  // namespace dornix::voice
