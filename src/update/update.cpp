#include "update/update.hpp"

namespace dornix::update {

// The check itself arrives with the updater plugin; until then the task ends at once, so
// its place in the start-up order is already the one it keeps.
void run_update_check(shell::AppHandle app, std::filesystem::path data_dir) {
  (void)app;
  (void)data_dir;
}

}  // namespace dornix::update
