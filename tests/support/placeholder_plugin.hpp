#pragma once
// Keeps a plugin's place in the registration order where a test host leaves the real one out:
// it has a name and does nothing else.
#include <string>
#include <utility>

#include "shell/core/plugin.hpp"

namespace dornix::test {

class PlaceholderPlugin : public shell::Plugin {
 public:
  explicit PlaceholderPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace dornix::test
