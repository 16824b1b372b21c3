#include "base/fatal.hpp"

#include <pthread.h>
#ifdef __linux__
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>

namespace dornix::base {

namespace {
// Plain bytes, not a std::string: a thread-local with a destructor has the C++ runtime keep a
// per-thread exit hook, and on Windows a thread that ends while the process exits then
// deadlocks with the runtime's own clean-up of that hook.
constexpr std::size_t kNameBytes = 64;
thread_local char t_thread_name[kNameBytes];

bool is_process_main_thread() {
#ifdef __linux__
  return ::gettid() == ::getpid();
#else
  return false;  // elsewhere a thread's name is the thread's alone
#endif
}
}  // namespace

void fatal(std::string message, std::source_location where) { throw FatalError(std::move(message), where); }

void fatal_error(std::string_view message, std::string_view error, std::source_location where) {
  std::string text(message);
  text += ": ";
  text += error;
  throw FatalError(std::move(text), where);
}

std::string fatal_report(std::string_view thread_name, const FatalError& error) {
  std::string out = "thread '";
  out += thread_name;
  out += "' panicked at ";
  out += error.where().file_name();
  out += ':';
  out += std::to_string(error.where().line());
  out += ':';
  out += std::to_string(error.where().column());
  out += ":\n";
  out += error.what();
  out += '\n';
  return out;
}

std::string fatal_report(std::string_view thread_name, const std::exception& error) {
  if (const auto* f = dynamic_cast<const FatalError*>(&error)) return fatal_report(thread_name, *f);
  std::string out = "thread '";
  out += thread_name;
  out += "' panicked:\n";
  out += error.what();
  out += '\n';
  return out;
}

std::string current_thread_name() { return t_thread_name[0] ? std::string(t_thread_name) : std::string("<unnamed>"); }

void set_current_thread_name(std::string name) {
  // The kernel keeps at most 15 bytes; the full name stays ours for reports. The main
  // thread's kernel name is the process's own (ps, top, pidof), so it keeps the executable's.
  if (!is_process_main_thread()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  const std::size_t n = std::min(name.size(), kNameBytes - 1);
  std::memcpy(t_thread_name, name.data(), n);
  t_thread_name[n] = '\0';
}

}  // namespace dornix::base
