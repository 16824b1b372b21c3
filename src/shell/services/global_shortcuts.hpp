#pragma once
// System-wide keyboard shortcuts: one combination of modifiers and one physical key, pressed
// and released whichever program has the focus.
//
// Two layers. A ShortcutDriver is the system's side (an X11 passive grab, a low-level
// keyboard hook): it grabs and releases combinations and reports their key-downs and key-ups,
// all on the main thread. GlobalShortcuts is what native code uses from any thread: it runs
// every grab and release on the main thread while the caller waits, keeps the handlers in a
// table under its own lock, and calls a handler while it holds that lock, so a handler must
// never register or unregister a shortcut itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "shell/core/handle.hpp"

namespace dornix::shell {

// Modifier bits of an Accelerator.
inline constexpr std::uint32_t kModAlt = 1u << 0;
inline constexpr std::uint32_t kModControl = 1u << 1;
inline constexpr std::uint32_t kModShift = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;

// A system's own flag for each modifier bit.
struct ModifierFlags {
  std::uint32_t alt, control, shift, super;
};

// An Accelerator's modifier bits in a system's flags.
constexpr std::uint32_t system_modifiers(std::uint32_t mods, ModifierFlags flags) {
  return ((mods & kModAlt) ? flags.alt : 0) | ((mods & kModControl) ? flags.control : 0) |
         ((mods & kModShift) ? flags.shift : 0) | ((mods & kModSuper) ? flags.super : 0);
}

// One combination. `code` names the physical key by its W3C KeyboardEvent code value
// ("KeyK", "Space", "F9"), so a combination means the same keys whatever the layout.
struct Accelerator {
  std::uint32_t modifiers = 0;
  std::string code;
  bool operator==(const Accelerator&) const = default;
};

enum class ShortcutState { Pressed, Released };

class ShortcutDriver {
 public:
  using Sink = std::function<void(const Accelerator& accelerator, ShortcutState state)>;
  virtual ~ShortcutDriver() = default;

  // Set once, before the first grab. Called on the main thread: once when a grabbed
  // combination goes down (never again while it is held) and once when its key goes up.
  virtual void set_sink(Sink sink) = 0;
  // Main thread. An error when the system refuses: another program holds the combination,
  // the keyboard has no such key, or there is no desktop to grab on.
  virtual base::Expected<void> grab(const Accelerator& accelerator) = 0;
  virtual base::Expected<void> ungrab(const Accelerator& accelerator) = 0;
};

using ShortcutHandler = std::function<void(const AppHandle& app, const Accelerator& accelerator, ShortcutState state)>;

// Managed state of the application, registered by the global-shortcut plugin.
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(std::unique_ptr<ShortcutDriver> driver);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Any thread; waits for the main thread without a time limit. Fails, and records nothing,
  // when the combination is registered already, when the system refuses it or when the event
  // loop no longer answers.
  base::Expected<void> register_shortcut(const AppHandle& app, const Accelerator& accelerator, ShortcutHandler handler);
  // Any thread; waits for the main thread. The handler is dropped even when the system's
  // release fails.
  base::Expected<void> unregister_shortcut(const AppHandle& app, const Accelerator& accelerator);
  bool is_registered(const Accelerator& accelerator) const;
  // Releases every combination and drops every handler (main thread; at exit).
  void clear();

 private:
  struct Entry {
    Accelerator accelerator;
    WeakAppHandle app;
    ShortcutHandler handler;
  };
  void deliver(const Accelerator& accelerator, ShortcutState state);

  std::unique_ptr<ShortcutDriver> driver_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace dornix::shell
