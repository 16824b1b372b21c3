#pragma once
// A fake service for a test's private bus (support/private_bus.hpp): one object under a
// well-known name, served from a thread with its own main loop, so that it answers while the
// test's own thread is blocked or runs the code under test. Linux only (GIO).
#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dornix::test {

// How a service asks for its name.
struct BusNameOptions {
  bool allow_replacement = false;  // a later owner asking to replace it takes the name
  bool replace_existing = false;   // takes the name from an owner that allows it
  // Asks again for up to 5 s while the name is taken: the bus may not yet have seen the last
  // owner (an earlier fake of the same test) go.
  bool wait_for_name = false;
};

// An object the service serves: its path and one interface's introspection.
struct BusObject {
  std::string path;
  std::string introspection;
};

class BusService {
 public:
  // Both run on the service's thread. The handler answers (or keeps) the invocation; the
  // getter gives a new value, or nullptr for a property it does not know.
  using MethodHandler =
      std::function<void(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation)>;
  using PropertyGetter = std::function<GVariant*(const std::string& property)>;

  BusService(const std::string& address, const char* name, const char* path, const char* introspection,
             MethodHandler handler, PropertyGetter getter = {}, BusNameOptions options = {})
      : BusService(address, name, {{path, introspection}}, std::move(handler), std::move(getter), options) {}
  BusService(const std::string& address, const char* name, const std::vector<BusObject>& objects, MethodHandler handler,
             PropertyGetter getter = {}, BusNameOptions options = {});
  ~BusService();  // closes its connection, so the name goes with it
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool owns_name() const { return owns_name_; }
  const std::string& unique_name() const { return unique_name_; }
  // Runs fn on the service's thread with its connection and waits for it to end.
  void run(const std::function<void(GDBusConnection*)>& fn);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer user_data);

  MethodHandler handler_;
  PropertyGetter getter_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool owns_name_ = false;
  std::string unique_name_;
  std::thread thread_;
};

}  // namespace dornix::test
