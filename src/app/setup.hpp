#pragma once
// The setup step and the other handlers the entry point installs.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sleep_inhibitor.hpp"
#include "shell/core/handle.hpp"

namespace dornix::app {

// What the setup step needs of the platform beyond the application handle.
struct PlatformServices {
  std::function<std::unique_ptr<platform::SleepInhibitor>()> make_sleep_inhibitor;
  std::function<std::vector<std::string>()> collect_args;
};

// True when an argument after the program path reads "--asistente" or "--assistant" once
// trimmed; the first match ends the scan.
bool has_assistant_flag(const std::vector<std::string>& args);

base::Expected<void> setup_app(shell::AppHandle& app, const PlatformServices& services);

// Run events: only the exit event is acted on (windows hidden, backend tree ended).
void handle_run_event(shell::AppHandle& app, const shell::RunEvent& event);

// A later launch's command line, on the main thread.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);
void handle_second_instance(const shell::AppHandle& app, std::vector<std::string> args);

}  // namespace dornix::app
