#pragma once
// The global-shortcut plugin: registers the application's GlobalShortcuts service, made with
// the system's shortcut driver, and releases every combination when the application exits.
#include <functional>
#include <memory>

#include "shell/core/plugin.hpp"
#include "shell/services/global_shortcuts.hpp"

namespace dornix::plugins {

class GlobalShortcutPlugin : public shell::Plugin {
 public:
  // `make_driver` runs once, on the main thread, while the application is built.
  explicit GlobalShortcutPlugin(std::function<std::unique_ptr<shell::ShortcutDriver>()> make_driver);
  std::string name() const override { return "global-shortcut"; }
  base::Expected<void> initialise(shell::AppHandle& app, const nlohmann::json* settings) override;
  void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) override;

 private:
  std::function<std::unique_ptr<shell::ShortcutDriver>()> make_driver_;
};

}  // namespace dornix::plugins
