/*
 * Gives the sleep-hold interface its single out-of-line destructor.
 */
#include "platform/sleep_inhibitor.hpp"

namespace dornix::platform {

// Releases nothing; a derived destructor must end its own hold.
SleepInhibitor::~SleepInhibitor() = default;

}  // namespace dornix::platform
