#pragma once
// Contexts and access tables for tests that run the shell on the headless window system.
#include <string>
#include <vector>

#include "shell/core/context.hpp"

namespace dornix::shell {

// Grants `command` to windows matching any of `window_globs`, from the shell's own pages and
// from http pages on 127.0.0.1 and localhost (any port), as the product's grants do.
void grant_command(AccessTable& table, const std::string& command, const std::vector<std::string>& window_globs);

// A context with the given windows (default: none), identity "Dornix" 0.1.23 / "com.dornix",
// no asset table and an empty access table.
AppContext test_context(std::vector<WindowSpec> windows = {});

// The definition of a plain window opened at an external address.
WindowSpec external_window(std::string label, std::string url);

}  // namespace dornix::shell
