#pragma once
// The dialog plugin: keeps the window system's dialog service as managed state (shell::Dialogs)
// and serves the pages' "plugin:dialog|message", "open" and "save" (arguments in the README).
// A page's dialog belongs to its window. The shell asks "message" for the pages' alert() and
// confirm() too; the page script keeps frames of another origin from having any.
#include <memory>
#include <string>

#include "shell/core/plugin.hpp"
#include "shell/services/dialogs.hpp"

namespace dornix::plugins {

class DialogPlugin : public shell::Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<shell::DialogService> service) : service_(std::move(service)) {}
  std::string name() const override { return "dialog"; }
  base::Expected<void> initialise(shell::AppHandle& app, const nlohmann::json* settings) override;
  std::optional<std::string> command_family() const override { return "dialog"; }
  bool handle_invoke(const std::string& command, const shell::Invoke& call) override;
  std::string page_script() const override;

 private:
  std::shared_ptr<shell::DialogService> service_;
};

}  // namespace dornix::plugins
