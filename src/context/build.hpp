#pragma once
#include "context/tables.hpp"
#include "shell/core/context.hpp"

namespace dornix::context {

// Builds the context from the compiled-in tables (a test may hand tables of its own). A value
// that does not compile (a label pattern, a URL pattern, the version text) is a fatal error of
// the calling thread.
shell::AppContext build_app_context(shell::AssetTable assets, const ContextTables& tables = compiled_tables());

}  // namespace dornix::context
