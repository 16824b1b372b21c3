/*
 * Runs a fake D-Bus service on a thread that owns a private main context, its loop and one bus
 * connection. The constructor starts the thread and blocks until the objects are registered and
 * the name request is settled; from then on the loop dispatches method calls and property reads to
 * the test's handler and getter. Other threads reach the connection by posting work to that
 * context, and the destructor posts the quit the same way before joining.
 */
#include "support/bus_service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dornix::test {

BusService::BusService(const std::string& address, const char* name, const std::vector<BusObject>& objects,
                       MethodHandler handler, PropertyGetter getter, BusNameOptions options)
    : handler_(std::move(handler)), getter_(std::move(getter)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::mutex ready_mutex;
  std::condition_variable ready_changed;
  bool ready = false;
  // Captures the constructor's arguments by reference, which holds only because the constructor
  // waits for `ready`; past that point the thread must use members alone.
  thread_ = std::thread([&, name = std::string(name)] {
    // GDBus delivers calls on the context that is the thread's default when the object is
    // registered, so this must come before the connection and the registrations.
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_) {
      unique_name_ = g_dbus_connection_get_unique_name(connection_);
      static const GDBusInterfaceVTable vtable = {&BusService::on_call, &BusService::on_get, nullptr, {}};
      for (const BusObject& object : objects) {
        // Introspection that does not parse skips its object, and only the first interface of each
        // is served.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.introspection.c_str(), nullptr);
        if (node == nullptr) continue;
        g_dbus_connection_register_object(connection_, object.path.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(node);
      }
      // Both options set give 4 | 1 | 2 = 7. Without the 4 the bus would queue the request instead
      // of answering 3 when the name is taken.
      const guint32 flags =
          4u /* do not queue */ | (options.allow_replacement ? 1u : 0u) | (options.replace_existing ? 2u : 0u);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), flags), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
        if (!owned) break;
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        // A reply of 1 means this connection now owns the name. A reply of 3 is tried again every
        // 10 ms until the deadline, and only if the caller asked to wait.
        owns_name_ = reply == 1;
        if (owns_name_ || !options.wait_for_name || reply != 3 /* another owner */ ||
            std::chrono::steady_clock::now() >= deadline)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    {
      // Notified under the lock: the constructor's frame, which owns the condition variable,
      // cannot see `ready`, return and destroy it before the notification ends.
      std::lock_guard g(ready_mutex);
      ready = true;
      ready_changed.notify_all();
    }
    // Without a connection the loop is never entered: the thread ends with `owns_name_` false and
    // `unique_name_` empty, and the destructor's join returns at once.
    if (connection_) g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock g(ready_mutex);
  ready_changed.wait(g, [&] { return ready; });
}

BusService::~BusService() {
  // Quit from inside the loop: a quit asked before the thread has entered g_main_loop_run()
  // would be lost, and the join would wait for good.
  GSource* quit = g_idle_source_new();
  g_source_set_priority(quit, G_PRIORITY_HIGH);
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  // The thread uses the loop and context up to its last step, so both are released only after the
  // join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Needs the loop running, thus a connection that was made. Called from the service's own thread,
// GLib runs the job directly, so the wait below finds it done.
void BusService::run(const std::function<void(GDBusConnection*)>& fn) {
  struct Job {
    const std::function<void(GDBusConnection*)>* fn;
    GDBusConnection* connection;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  } job{&fn, connection_, {}, {}, false};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        (*job->fn)(job->connection);
        // The job lives in the waiting caller's frame; holding the lock while notifying keeps that
        // frame from going before the notification ends.
        std::lock_guard g(job->mutex);
        job->done = true;
        job->changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock g(job.mutex);
  job.changed.wait(g, [&] { return job.done; });
}

void BusService::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* self = static_cast<BusService*>(user_data);
  // Without a handler, every call gets an empty reply, so callers do not wait for a timeout.
  if (self->handler_) {
    self->handler_(method, parameters, invocation);
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* BusService::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                             GError** error, gpointer user_data) {
  auto* self = static_cast<BusService*>(user_data);
  GVariant* value = self->getter_ ? self->getter_(property) : nullptr;
  // GDBus expects an error to be set whenever a getter returns null.
  if (value == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s here", property);
  return value;
}

}  // namespace dornix::test
