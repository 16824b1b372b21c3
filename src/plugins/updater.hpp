#pragma once
// The updater plugin: reads the compiled-in `endpoints` and `pubkey` and registers the
// update::UpdaterService from which the update flow builds its updater. The pages' updater
// commands are not offered.
#include <functional>
#include <string>
#include <vector>

#include "shell/core/plugin.hpp"
#include "update/updater.hpp"

namespace dornix::plugins {

class UpdaterPlugin : public shell::Plugin {
 public:
  // `args` gives the process's command line; `before_exit` is the shell's own clean-up.
  UpdaterPlugin(std::function<std::vector<std::string>()> args,
                std::function<void(const shell::AppHandle&)> before_exit)
      : args_(std::move(args)), before_exit_(std::move(before_exit)) {}
  std::string name() const override { return "updater"; }
  base::Expected<void> initialise(shell::AppHandle& app, const nlohmann::json* settings) override;

 private:
  std::function<std::vector<std::string>()> args_;
  std::function<void(const shell::AppHandle&)> before_exit_;
};

}  // namespace dornix::plugins
