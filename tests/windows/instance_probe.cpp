// A second launch as dornix.exe makes it: takes the single-instance guard with its own command
// line and working folder. Exit code 0 when it handed them over, 2 when it found no instance.
//   dornix-instance-probe.exe IDENTIFIER [ARG...]
#include <filesystem>

#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

int main() {
  auto args = dornix::platform::collect_args();
  if (args.size() < 2) return 3;
  auto acquired = dornix::platform::SingleInstance::acquire(
      args[1], args, dornix::platform::path_text(std::filesystem::current_path()), nullptr);
  return acquired.role == dornix::platform::SingleInstance::Role::HandedOver ? 0 : 2;
}
