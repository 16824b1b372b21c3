#pragma once
// A message bus of a test's own (a dbus-daemon of its own), to stand for the session bus or the
// system bus. Its configuration names one service folder, the test's, and none of the machine's:
// the bus starts on demand only the services that the test put there, never a daemon that
// happens to be installed (a notification server, a tray host).
//
//   PrivateBus bus;                                  // nothing to start on demand
//   bus.add_service("org.example.Fake", {"/path/to/fake", "--flag"});
//   ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());   // support/scoped_env.hpp
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dornix::test {

class PrivateBus {
 public:
  PrivateBus();  // address() is empty when dbus-daemon could not be started here
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // The one folder of .service files the bus reads.
  const std::filesystem::path& service_dir() const { return service_dir_; }
  // A service file that starts argv (argv[0] a path) when a client asks for `name`.
  void add_service(const std::string& name, const std::vector<std::string>& argv) const;

 private:
  std::filesystem::path dir_, service_dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// The configuration of such a bus: a session bus's policy and limits, listening on `socket`,
// with `service_dir` as its only service folder.
std::string private_bus_config(const std::filesystem::path& socket, const std::filesystem::path& service_dir);

}  // namespace dornix::test
