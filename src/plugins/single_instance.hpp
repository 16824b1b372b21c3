#pragma once
// The single-instance guard as the first plugin: a later launch hands its command line to
// the running one and ends with exit code 0 while the application is being built.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"
#include "shell/core/plugin.hpp"

namespace dornix::shell {

// Called on the main thread of the running instance for each later launch.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback);
  std::string name() const override { return "single-instance"; }
  base::Expected<void> initialise(AppHandle& app, const nlohmann::json* settings) override;

  // Ends the launch when another instance took its arguments; replaced in tests.
  std::function<void()> on_handed_over;

 private:
  SecondInstanceCallback callback_;
  std::unique_ptr<platform::SingleInstance> guard_;
};

}  // namespace dornix::shell
