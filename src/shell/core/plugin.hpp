#pragma once
// A plugin of the shell: initialised once when the application is built, in registration
// order; may serve one command family ("plugin:FAMILY|cmd") and add a page script.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "shell/core/handle.hpp"
#include "shell/core/invoke.hpp"

namespace dornix::shell {

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The plugin's name, also the key of its section of the plugin settings.
  virtual std::string name() const = 0;

  // Called once by build_app, on the building thread, before the loop runs. `settings` is the
  // plugin's section of the plugin settings, or null when there is none. An error fails the
  // build ("failed to initialise plugin `NAME`: ERROR"). The loop is not running yet: post to
  // it if needed, but never wait for it here.
  virtual base::Expected<void> initialise(AppHandle& app, const nlohmann::json* settings) {
    (void)app;
    (void)settings;
    return {};
  }

  // The command family served, for calls named "plugin:FAMILY|cmd"; none for no commands.
  virtual std::optional<std::string> command_family() const { return std::nullopt; }
  // Called on the main thread for each admitted call of that family, with `command` the part
  // after '|'. Return false for a command not served: the shell then answers that the command
  // is not offered. A true return means the call was answered or handed on.
  virtual bool handle_invoke(const std::string& command, const Invoke& call) {
    (void)command;
    (void)call;
    return false;
  }

  // Script injected at document start into every frame of every page, the top frame's after
  // the shell's bridge (empty: none). It reaches the shell only through the page API of the top
  // frame, window.__DORNIX_IPC__, which a frame of another origin cannot reach.
  virtual std::string page_script() const { return {}; }

  // Run and window events, on the main thread, before the application's own handlers.
  virtual void on_run_event(AppHandle& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
  virtual void on_window_event(const Window& window, const WindowEvent& event) {
    (void)window;
    (void)event;
  }
};

}  // namespace dornix::shell
