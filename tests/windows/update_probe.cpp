// The update's install step as the shell runs it, in a process of its own since it ends the
// process.
//   dornix-update-probe.exe PACKAGE CLEANUP_MARKER   installs PACKAGE; writes CLEANUP_MARKER
//                                                    from the clean-up before exit
//   dornix-update-probe.exe                          as the launched installer: writes the file
//                                                    that DORNIX_TEST_INSTALLED names
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "update/install.hpp"

int main() {
  auto args = dornix::platform::collect_args();
  if (args.size() == 1) {
    const char* marker = std::getenv("DORNIX_TEST_INSTALLED");
    if (marker == nullptr) return 4;
    std::ofstream(std::filesystem::path(dornix::base::widen(marker))) << "installed\n";
    return 0;
  }
  if (args.size() != 3) return 3;
  std::ifstream in(std::filesystem::path(dornix::base::widen(args[1])), std::ios::binary);
  std::vector<std::uint8_t> package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  dornix::update::InstallTarget target;
  const std::string cleanup = args[2];
  target.before_exit = [cleanup] {
    std::ofstream(std::filesystem::path(dornix::base::widen(cleanup))) << "cleaned up\n";
  };
  auto result = dornix::update::install_verified_package(package, target);
  if (!result) std::fprintf(stderr, "%s\n", result.error().c_str());
  return 5;
}
