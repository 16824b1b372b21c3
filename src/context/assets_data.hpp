#pragma once
#include "shell/core/assets.hpp"

namespace dornix::context {

// The table of the embedded pages, laid down when the program is made; making it
// allocates nothing.
shell::AssetTable embedded_asset_table();

}  // namespace dornix::context
