#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "update/restart_internal.hpp"

namespace dornix::update {

// The process keeps its identity: the new image takes its place.
void start_new_version(const std::filesystem::path& executable, std::vector<std::string>& args) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  base::log("updater", std::string("cannot start the new version: ") + std::strerror(errno));
}

}  // namespace dornix::update
