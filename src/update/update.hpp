#pragma once
#include <filesystem>

#include "shell/core/handle.hpp"

namespace dornix::update {

// The update flow's task, spawned once by the setup step after the backend has started.
void run_update_check(shell::AppHandle app, std::filesystem::path data_dir);

}  // namespace dornix::update
