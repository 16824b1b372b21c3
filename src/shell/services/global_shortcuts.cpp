/*
 * Keeps a table of handlers beside the combinations grabbed from the system. Registering grabs on
 * the main thread first and records the handler only on success; key events then come back through
 * the driver's sink to deliver, which finds the entry and runs its handler. The mutex guards the
 * table and is not held during a grab or release.
 */
#include "shell/services/global_shortcuts.hpp"

#include <algorithm>
#include <utility>

namespace dornix::shell {

namespace {
constexpr const char* kLoopGone = "the event loop no longer answers";
}

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<ShortcutDriver> driver) : driver_(std::move(driver)) {
  if (driver_) driver_->set_sink([this](const Accelerator& a, ShortcutState s) { deliver(a, s); });
}

GlobalShortcuts::~GlobalShortcuts() = default;

base::Expected<void> GlobalShortcuts::register_shortcut(const AppHandle& app, const Accelerator& accelerator,
                                                        ShortcutHandler handler) {
  if (!driver_) return base::Error{"global shortcuts are not available here"};
  if (is_registered(accelerator)) return base::Error{"the shortcut is registered already"};
  ShortcutDriver* driver = driver_.get();
  auto grabbed = app.run_on_main_and_wait([driver, accelerator] { return driver->grab(accelerator); });
  if (!grabbed) return base::Error{kLoopGone};
  if (!*grabbed) return grabbed->failure();
  // Taken only after the wait, because deliver locks the same mutex on the main thread and holding
  // it across the wait could deadlock.
  std::lock_guard guard(mutex_);
  entries_.push_back(Entry{accelerator, app.downgrade(), std::move(handler)});
  return {};
}

base::Expected<void> GlobalShortcuts::unregister_shortcut(const AppHandle& app, const Accelerator& accelerator) {
  if (!driver_) return base::Error{"global shortcuts are not available here"};
  ShortcutDriver* driver = driver_.get();
  auto released = app.run_on_main_and_wait([driver, accelerator] { return driver->ungrab(accelerator); });
  {
    std::lock_guard guard(mutex_);
    // Erased before either result is checked, so after a failed release the combination counts as
    // unregistered.
    std::erase_if(entries_, [&](const Entry& e) { return e.accelerator == accelerator; });
  }
  if (!released) return base::Error{kLoopGone};
  return *released;
}

bool GlobalShortcuts::is_registered(const Accelerator& accelerator) const {
  std::lock_guard guard(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.accelerator == accelerator; });
}

void GlobalShortcuts::clear() {
  // Swapped out so that the releases and the handlers' destructors run without the lock.
  std::vector<Entry> gone;
  {
    std::lock_guard guard(mutex_);
    gone.swap(entries_);
  }
  if (driver_)
    for (const auto& e : gone) (void)driver_->ungrab(e.accelerator);
}

void GlobalShortcuts::deliver(const Accelerator& accelerator, ShortcutState state) {
  std::lock_guard guard(mutex_);
  for (const auto& e : entries_) {
    if (!(e.accelerator == accelerator)) continue;
    AppHandle app = e.app.lock();
    if (app && e.handler) e.handler(app, accelerator, state);
    // The first match ends the search, even if its application is gone or its handler is empty.
    return;
  }
}

}  // namespace dornix::shell
