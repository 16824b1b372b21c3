#pragma once
#include "context/tables.hpp"
#include "shell/core/context.hpp"

namespace dornix::context {

// Builds the context from the compiled-in tables. A value that does not compile (a label
// pattern, a URL pattern, the version text) is a fatal error of the calling thread.
shell::AppContext build_app_context(shell::AssetTable assets);
shell::AppContext build_app_context_from(const ContextTables& tables, shell::AssetTable assets);

// The body of the context-creation thread.
shell::AppContext run_context_builder(shell::AssetTable assets);

}  // namespace dornix::context
