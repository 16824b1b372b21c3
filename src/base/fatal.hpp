#pragma once
// Fatal errors: a fatal error unwinds its thread (an exception), is reported once at the
// top of that thread, and ends only that thread, or the process with exit code 101 when
// it reaches the main thread's top.
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dornix::base {

class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::source_location where) : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

// "message: error" form for a failed operation.
[[noreturn]] void fatal_error(std::string_view message, std::string_view error,
                              std::source_location where = std::source_location::current());

// The standard report of a fatal error that ended a thread:
// "thread 'NAME' panicked at FILE:LINE:COL:\nMESSAGE\n".
std::string fatal_report(std::string_view thread_name, const FatalError& error);
// Same for any other exception escaping a thread.
std::string fatal_report(std::string_view thread_name, const std::exception& error);

// Name of the calling thread as set by the shell ("main" on the main thread), or "<unnamed>".
std::string current_thread_name();
void set_current_thread_name(std::string name);

}  // namespace dornix::base
