#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "update/restart.hpp"

namespace dornix::update {

namespace {

struct RestartTarget {
  std::mutex mutex;
  std::filesystem::path executable;
  std::vector<std::string> args;
  bool armed = false;
};

RestartTarget& target() {
  static auto* t = new RestartTarget();  // never destroyed: used while the process ends
  return *t;
}

void exec_target() {
  RestartTarget& t = target();
  std::unique_lock guard(t.mutex);
  if (!t.armed) return;
  t.armed = false;
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  for (auto& a : t.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(t.executable.c_str(), argv.data());
  base::log("updater", std::string("cannot start the new version: ") + std::strerror(errno));
}

}  // namespace

void restart_app(const shell::AppHandle& app, std::filesystem::path executable, std::vector<std::string> args) {
  {
    RestartTarget& t = target();
    std::lock_guard guard(t.mutex);
    t.executable = std::move(executable);
    t.args = std::move(args);
    if (t.args.empty()) t.args.push_back(t.executable.string());
    t.armed = true;
  }
  // The loop's end leads to exit(), and from there to this handler, after the exit clean-up.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&exec_target); });
  if (!app.exit_app(0)) {
    exec_target();
    std::_Exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace dornix::update
