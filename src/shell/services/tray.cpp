/*
 * Builds tray icons on the main thread for callers on other threads and shares ownership of them.
 * The driver's native icon is wrapped in a TrayIcon, whose handle goes both to the caller and into
 * a registry keyed by id and guarded by a mutex. Picked menu items travel from the driver through
 * a small adapter to the caller's handler.
 */
#include "shell/services/tray.hpp"

#include <utility>

namespace dornix::shell {

// The native icon lives on the main thread: the last reference, wherever it is dropped,
// sends it there to be destroyed.
class TrayIcon {
 public:
  TrayIcon(WeakAppHandle app, std::unique_ptr<NativeTrayIcon> native)
      : app_(std::move(app)), native_(std::move(native)) {}
  ~TrayIcon() {
    if (!native_) return;
    AppHandle app = app_.lock();
    if (app && !app.is_main_thread()) {
      auto shared = std::shared_ptr<NativeTrayIcon>(std::move(native_));
      if (app.run_on_main([shared]() mutable { shared.reset(); })) return;
      // The loop is gone: nothing shows the icon any more; release it here.
    }
    native_.reset();
  }

 private:
  WeakAppHandle app_;
  std::unique_ptr<NativeTrayIcon> native_;
};

Tray::Tray(std::unique_ptr<TrayDriver> driver) : driver_(std::move(driver)) {}
Tray::~Tray() = default;

base::Expected<TrayIconHandle> Tray::build_icon(const AppHandle& app, TrayIconSpec spec, TrayMenuHandler on_pick) {
  if (!driver_) return base::Error{"tray icons are not available here"};
  std::shared_ptr<TrayDriver> driver = driver_;
  // The menu callback lives as long as the icon, so it holds the application weakly; a pick after
  // the application is gone does nothing.
  WeakAppHandle weak = app.downgrade();
  auto made = app.run_on_main_and_wait([driver, spec, weak, on_pick]() -> base::Expected<TrayIconHandle> {
    auto pick = [weak, on_pick](std::string id) {
      AppHandle a = weak.lock();
      if (a && on_pick) on_pick(a, id);
    };
    auto native = driver->create_icon(spec, std::move(pick));
    if (!native) return native.failure();
    return std::make_shared<TrayIcon>(weak, std::move(*native));
  });
  // The outer result is empty when the loop did not run the task; the inner one carries the
  // driver's own error.
  if (!made) return base::Error{"the event loop no longer answers"};
  if (!*made) return made->failure();
  TrayIconHandle icon = std::move(**made);
  // Declared outside the locked block so that the old icon's destructor, if this was its last
  // reference, runs after the mutex is released.
  TrayIconHandle replaced;
  {
    std::lock_guard guard(mutex_);
    auto& slot = registry_[spec.id];
    replaced = std::exchange(slot, icon);
  }
  return icon;
}

TrayIconHandle Tray::remove_icon(const std::string& id) {
  std::lock_guard guard(mutex_);
  auto it = registry_.find(id);
  if (it == registry_.end()) return nullptr;
  // Moved out before the erase, so the icon is not destroyed under the lock; its fate passes to
  // the caller.
  TrayIconHandle out = std::move(it->second);
  registry_.erase(it);
  return out;
}

std::vector<std::string> Tray::icon_ids() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, icon] : registry_) out.push_back(id);
  return out;
}

}  // namespace dornix::shell
