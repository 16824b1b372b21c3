#pragma once
// The system's sleep/idle inhibition, as the keep-awake worker needs it. Every call is made
// on the worker's own thread: on some systems the request belongs to the calling thread.
#include <memory>
#include <string>

#include "base/expected.hpp"

namespace dornix::platform {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor();
  // Asks the system not to sleep while idle; an error in the system's own wording when it
  // refused. Holding again while held asks nothing.
  virtual base::Expected<void> hold() = 0;
  // Ends a hold in force; nothing when nothing is held. Failures are not reported.
  virtual void release() = 0;
  virtual bool held() const = 0;
};

// The system's own hold: logind on Linux, the thread's execution state on Windows. `who` and
// `why` are what the system shows about the hold, where it shows anything.
std::unique_ptr<SleepInhibitor> make_system_sleep_inhibitor(std::string who, std::string why);

}  // namespace dornix::platform
