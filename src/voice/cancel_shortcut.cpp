// Escape as a cancel key while the assistant works: arming, the trigger, the deadline thread
// and the one disarm that every path ends an arming with.
#include <thread>

#include "base/thread.hpp"
#include "voice/commands.hpp"
#include "voice/services.hpp"

namespace dornix::voice {

namespace {

constexpr const char* kCancelFailed = "voice_cancel_shortcut_failed";

// The part of a disarm done under the lock. The deadline thread calls it within the same hold
// in which it found its arming expired, so an arming that comes after it looked (a moved
// deadline or a newer registration) is never undone.
void disarm_locked(const shell::AppHandle& app, CancelShortcutState& s) {
  s.deadline.reset();
  const bool was = std::exchange(s.registered, false);
  if (was) (void)app.state<shell::GlobalShortcuts>().unregister_shortcut(app, cancel_shortcut());
}

std::chrono::steady_clock::duration lifetime(const VoiceState& state) { return state.cancel_lifetime; }

}  // namespace

shell::Accelerator cancel_shortcut() { return shell::Accelerator{0, "Escape"}; }

void disarm_cancel_shortcut(const shell::AppHandle& app) {
  auto& state = app.state<VoiceState>();
  auto guard = state.cancel_shortcut.lock();
  if (!guard) return;
  disarm_locked(app, **guard);
}

void spawn_cancel_disarm_thread(const shell::AppHandle& app) {
  base::spawn_detached([app] { disarm_cancel_shortcut(app); });
}

void handle_cancel_shortcut(const shell::AppHandle& app, const shell::Accelerator&, shell::ShortcutState state) {
  if (state != shell::ShortcutState::Pressed) return;
  (void)app.emit_to("assistant", kVoiceCancelEvent, nlohmann::json::object());
  spawn_cancel_disarm_thread(app);
}

base::Expected<void> spawn_cancel_deadline_thread(shell::AppHandle app, std::uint64_t generation) {
  auto thread = base::spawn_named_thread("", base::kDefaultThreadStack, [app = std::move(app), generation]() mutable {
    cancel_deadline_loop(std::move(app), generation);
  });
  if (!thread) return thread.failure();
  return {};  // the thread detaches as its handle goes
}

void cancel_deadline_loop(shell::AppHandle app, std::uint64_t generation) {
  for (;;) {
    auto& state = app.state<VoiceState>();
    std::chrono::steady_clock::time_point deadline;
    {
      auto guard = state.cancel_shortcut.lock();
      if (!guard) return;
      CancelShortcutState& s = **guard;
      if (!s.registered || s.generation != generation) return;
      const auto now = std::chrono::steady_clock::now();
      if (!s.deadline || now >= *s.deadline) {
        // Decided and done under one hold, so an arming that lands in between is kept.
        disarm_locked(app, s);
        return;
      }
      deadline = *s.deadline;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) std::this_thread::sleep_for(deadline - now);
  }
}

void voice_set_cancel_shortcut(const shell::Invoke& call) {
  auto enabled = shell::arg_or_reject<bool>(call, "enabled");
  if (!enabled) return;
  const shell::AppHandle app = call.app();
  auto& state = app.state<VoiceState>();
  if (state.wayland) {
    call.resolve(nullptr);
    return;
  }
  if (!*enabled) {
    disarm_cancel_shortcut(app);
    call.resolve(nullptr);
    return;
  }
  std::uint64_t generation = 0;
  {
    auto guard = state.cancel_shortcut.lock();
    if (!guard) {
      call.reject(kCancelFailed);
      return;
    }
    CancelShortcutState& s = **guard;
    s.deadline = std::chrono::steady_clock::now() + lifetime(state);
    if (s.registered) {
      guard.reset();
      call.resolve(nullptr);
      return;
    }
    s.registered = true;
    generation = ++s.generation;
    auto& shortcuts = app.state<shell::GlobalShortcuts>();
    if (!shortcuts.register_shortcut(app, cancel_shortcut(), &handle_cancel_shortcut)) {
      s.deadline.reset();
      s.registered = false;
      guard.reset();
      call.reject(kCancelFailed);
      return;
    }
  }
  if (!spawn_cancel_deadline_thread(app, generation)) {
    // Without its deadline thread nothing would end this arming: take it back.
    disarm_cancel_shortcut(app);
    call.reject(kCancelFailed);
    return;
  }
  call.resolve(nullptr);
}

}  // namespace dornix::voice
