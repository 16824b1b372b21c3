#pragma once
// Ending a child together with every process it started. On Linux a contained child (see
// Command::contain_tree) runs below a keeper process that is the subreaper of its tree, so
// every process the child starts stays below the keeper whatever it does with its session,
// group or environment, and the keeper ends them all. Every process is signalled through a
// pidfd opened while its start time was checked, so a process id that was freed and reused is
// never hit. Where the tree has a cgroup of its own, whatever is left in it is ended after the
// keeper: also what a killed keeper could no longer hold.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/proc_stat.hpp"
#include "platform/process.hpp"

namespace dornix::platform {

// Ends the child and every process below it, then waits up to `wait_budget` for them to have
// ended. A child that is not contained has only itself and, when it leads one, its process
// group ended. The child itself is left for its handle's reader (or its keeper) to reap. True
// when everything has ended within the budget.
bool end_process_tree(const ChildHandle& child, std::chrono::milliseconds wait_budget);

}  // namespace dornix::platform
