#pragma once
#include "context/tables.hpp"
#include "shell/core/context.hpp"

namespace dornix::app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kFatalExitCode = 101;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it without a
// time limit. Ends the process with exit code 101 when the thread cannot be created or
// its build fails.
shell::AppContext create_app_context(const context::ContextTables& tables, shell::AssetTable assets);

}  // namespace dornix::app
