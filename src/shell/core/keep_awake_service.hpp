#pragma once
// The system's sleep/idle inhibition, as the keep-awake worker needs it. Every call is made
// on the worker's own thread: on some systems the request belongs to the calling thread.
#include <string>

namespace dornix::shell {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor();
  // Asks the system not to sleep while idle. False when the system refused; `error_text`
  // (when given) then receives the system's own wording of the failure.
  virtual bool hold(std::string* error_text) = 0;
  // Ends a hold in force; nothing when nothing is held. Failures are not reported.
  virtual void release() = 0;
  virtual bool held() const = 0;
};

}  // namespace dornix::shell
