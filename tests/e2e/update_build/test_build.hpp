#pragma once
// What a test build of the shell changes, from a file beside its executable that the test
// writes (never from the environment): the updater's settings and the package version; and a
// log of every message dialog in the run's runtime folder.
#include <memory>

#include "shell/core/context.hpp"
#include "shell/services/dialogs.hpp"

namespace dornix::test_build {

void apply(shell::AppContext& context);
std::shared_ptr<shell::DialogService> logged(std::shared_ptr<shell::DialogService> service);

}  // namespace dornix::test_build
