/*
 * Defines the virtual destructor through which derived inhibitors are destroyed.
 */
#include "shell/core/keep_awake_service.hpp"

namespace dornix::shell {

SleepInhibitor::~SleepInhibitor() = default;

}  // namespace dornix::shell
