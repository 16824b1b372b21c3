/*
 * Starts another executable in place of this process, at once or after the exit clean-up.
 * restart_app stores the target under a mutex, registers one atexit handler and asks the
 * application to exit; the handler then passes the stored target to start_new_version.
 */
#include "update/restart.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"
#include "update/restart_internal.hpp"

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

void start_armed_target() {
  RestartTarget& t = target();
  std::unique_lock guard(t.mutex);
  if (!t.armed) return;
  // Disarmed before the attempt, so a later call does not start the target twice.
  t.armed = false;
  start_new_version(t.executable, t.args);
}

}  // namespace

void restart_app(const shell::AppHandle& app, std::filesystem::path executable, std::vector<std::string> args) {
  {
    RestartTarget& t = target();
    std::lock_guard guard(t.mutex);
    t.executable = std::move(executable);
    t.args = std::move(args);
    if (t.args.empty()) t.args.push_back(platform::path_bytes(t.executable));
    t.armed = true;
  }
  // The loop's end leads to exit(), and from there to this handler, after the exit clean-up.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&start_armed_target); });
  // When the exit request is not accepted, the target is started here, and _Exit then ends the
  // process without running atexit handlers.
  if (!app.exit_app(0)) {
    start_armed_target();
    std::_Exit(0);
  }
  // The function must not return, so the calling thread sleeps until the process ends.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void restart_now(const std::filesystem::path& executable, std::vector<std::string> args) {
  if (args.empty()) args.push_back(platform::path_bytes(executable));
  start_new_version(executable, args);
}

}  // namespace dornix::update
