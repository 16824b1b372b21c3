/*
 * Hands a freshly made driver to the application's managed state and keeps no pointer to the
 * service itself, so the exit handler has to look it up there again.
 */
#include "plugins/global_shortcut.hpp"

namespace dornix::plugins {

GlobalShortcutPlugin::GlobalShortcutPlugin(std::function<std::unique_ptr<shell::ShortcutDriver>()> make_driver)
    : make_driver_(std::move(make_driver)) {}

base::Expected<void> GlobalShortcutPlugin::initialise(shell::AppHandle& app, const nlohmann::json*) {
  // An empty factory gives a null driver, and the service is still created with it.
  std::unique_ptr<shell::ShortcutDriver> driver = make_driver_ ? make_driver_() : nullptr;
  if (!app.manage<shell::GlobalShortcuts>(std::move(driver))) return base::Error{"the global shortcuts exist already"};
  return {};
}

void GlobalShortcutPlugin::on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  if (event.kind() != shell::RunEvent::Kind::Exit) return;
  if (auto* shortcuts = app.try_state<shell::GlobalShortcuts>()) shortcuts->clear();
}

}  // namespace dornix::plugins
