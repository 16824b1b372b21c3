#pragma once
// Event names and which page listeners an emitted event reaches.
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace dornix::shell {

// True when `name` is not empty and holds only letters and digits of any script (Unicode
// Alphabetic, or a number of category Nd, Nl or No) and '-', '/', ':', '_', as valid UTF-8.
// Window labels follow the same rule.
bool is_valid_event_name(std::string_view name);
// Ok, or "invalid event name `NAME`: ...".
base::Expected<void> check_event_name(std::string_view name);

// Whether a listener bound to `listener_target` (none: no target) gets an event emitted to
// `emit_target` (none: to every listener). A targeted event reaches every listener bound to no
// target and every listener bound to that label, whichever page registered it.
inline bool listener_receives(const std::optional<std::string>& listener_target,
                              const std::optional<std::string>& emit_target) {
  if (!emit_target) return true;
  return !listener_target || *listener_target == *emit_target;
}

}  // namespace dornix::shell
