#pragma once
// The shell plugin's URL opening: keeps the window system's URL opener as managed state
// (shell::UrlOpener) and serves the pages' "plugin:shell|open", which opens only addresses
// that the compiled `open` expression of the plugin's settings matches whole. Its page script
// sends the pages' links aimed at a new window the same way (scripts/links.js).
#include <memory>
#include <optional>
#include <string>

#include "shell/core/plugin.hpp"
#include "shell/ipc/open_scope.hpp"
#include "shell/services/open_url.hpp"

namespace dornix::plugins {

class ShellOpenPlugin : public shell::Plugin {
 public:
  explicit ShellOpenPlugin(std::shared_ptr<shell::UrlOpenerService> service) : service_(std::move(service)) {}
  std::string name() const override { return "shell"; }
  base::Expected<void> initialise(shell::AppHandle& app, const nlohmann::json* settings) override;
  std::optional<std::string> command_family() const override { return "shell"; }
  bool handle_invoke(const std::string& command, const shell::Invoke& call) override;
  std::string page_script() const override;

 private:
  std::shared_ptr<shell::UrlOpenerService> service_;
  std::optional<shell::UrlOpenScope> scope_;
};

}  // namespace dornix::plugins
