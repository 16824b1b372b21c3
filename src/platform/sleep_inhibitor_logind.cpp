#include "platform/sleep_inhibitor_logind.hpp"

#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace dornix::platform {

LogindInhibitor::LogindInhibitor(std::string who, std::string why) : who_(std::move(who)), why_(std::move(why)) {}

LogindInhibitor::~LogindInhibitor() { release(); }

namespace {

void set_error(std::string* error_text, GError* error, const char* fallback) {
  if (error_text) *error_text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
}

}  // namespace

bool LogindInhibitor::hold(std::string* error_text) {
  if (fd_ >= 0) return true;
  GError* error = nullptr;
  // A private connection: the process-wide shared one would need a running main context
  // of its own and would outlive a bus that went away; the lock lives in the fd alone.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    set_error(error_text, error, "no system bus");
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    set_error(error_text, error, "cannot connect to the system bus");
    return false;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", who_.c_str(), why_.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    if (fds) g_object_unref(fds);
    set_error(error_text, error, "the inhibitor call failed");
    return false;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
    // Duplicates the descriptor (close-on-exec); the list keeps and closes its own copy.
    fd = g_unix_fd_list_get(fds, index, &error);
  }
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    set_error(error_text, error, "the inhibitor reply carried no file descriptor");
    return false;
  }
  fd_ = fd;
  return true;
}

void LogindInhibitor::release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

bool LogindInhibitor::held() const { return fd_ >= 0; }

std::unique_ptr<SleepInhibitor> make_system_sleep_inhibitor(std::string who, std::string why) {
  return std::make_unique<LogindInhibitor>(std::move(who), std::move(why));
}

}  // namespace dornix::platform
