#include "platform/sleep_inhibitor_logind.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace dornix::platform {

LogindInhibitor::LogindInhibitor(std::string who, std::string why) : who_(std::move(who)), why_(std::move(why)) {}

LogindInhibitor::~LogindInhibitor() { release(); }

namespace {

base::Error take_error(GError* error, const char* fallback) {
  base::Error taken{error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return taken;
}

// A private connection to a message bus: the process-wide shared one would need a running
// main context of its own and would outlive a bus that went away.
GDBusConnection* connect_to(const gchar* address, GError** error) {
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// The session bus's address, without ever launching a bus: the variable, else the
// runtime folder's "bus" socket.
std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + socket;
}

// How long a desktop service may take to answer; it is asked only as an extra.
constexpr gint kSessionCallTimeoutMs = 2000;

}  // namespace

base::Expected<void> LogindInhibitor::hold() {
  if (fd_) return {};
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return take_error(error, "no system bus");
  GDBusConnection* bus = connect_to(address, &error);
  g_free(address);
  if (!bus) return take_error(error, "cannot connect to the system bus");
  // Sleep alone: an "idle" lock would keep the session from going idle, and so the screen
  // from blanking and locking. logind lets the user's own suspend through a lock of theirs.
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", who_.c_str(), why_.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) {
    if (fds) g_object_unref(fds);
    return take_error(error, "the inhibitor call failed");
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
  if (fd < 0) return take_error(error, "the inhibitor reply carried no file descriptor");
  fd_.reset(fd);
  hold_session_suspend();
  return {};
}

namespace {

GVariant* call_session(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                       const char* method, GVariant* arguments, const GVariantType* reply_type) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, reply_type,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, kSessionCallTimeoutMs, nullptr, nullptr);
}

constexpr const char* kGnomeSession = "org.gnome.SessionManager";
constexpr const char* kGnomeSessionPath = "/org/gnome/SessionManager";
constexpr const char* kPowerManagement = "org.freedesktop.PowerManagement";
constexpr const char* kPowerManagementPath = "/org/freedesktop/PowerManagement/Inhibit";
constexpr const char* kPowerManagementInhibit = "org.freedesktop.PowerManagement.Inhibit";
constexpr const char* kXfcePowerManager = "org.xfce.PowerManager";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// The suspend flag of GNOME's session manager and of the portal; 8 (idle) is never asked for.
constexpr guint32 kSuspendFlag = 4;

// The unique name of the connection that owns `name`, or nothing.
std::string owner_of(GDBusConnection* bus, const char* name) {
  GVariant* reply = call_session(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"));
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string unique = owner;
  g_variant_unref(reply);
  return unique;
}

// Xfce's power manager serves the freedesktop name and its own from one connection.
bool power_management_is_xfce(GDBusConnection* bus) {
  const std::string owner = owner_of(bus, kPowerManagement);
  return !owner.empty() && owner == owner_of(bus, kXfcePowerManager);
}

}  // namespace

// The desktop's own idle suspend listens to the session's inhibitors rather than to logind.
// Best effort: a desktop without one changes nothing in the outcome. Never the screen saver's
// inhibitor: that keeps the screen on and unlocked.
void LogindInhibitor::hold_session_suspend() {
  const std::string address = session_bus_address();
  if (address.empty()) return;
  GDBusConnection* bus = connect_to(address.c_str(), nullptr);
  if (!bus) return;
  const auto held_with = [&](SessionService service, std::uint32_t cookie, std::string request) {
    // The connection stays open for the hold: each of these services ends an inhibitor whose
    // caller has left the bus, so the hold goes with the process however it ends.
    session_bus_ = bus;
    session_service_ = service;
    session_cookie_ = cookie;
    portal_request_ = std::move(request);
  };
  if (GVariant* reply =
          call_session(bus, kGnomeSession, kGnomeSessionPath, kGnomeSession, "Inhibit",
                       g_variant_new("(susu)", who_.c_str(), 0u, why_.c_str(), kSuspendFlag), G_VARIANT_TYPE("(u)"))) {
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    held_with(SessionService::GnomeSession, cookie, {});
    return;
  }
  // Xfce holds nothing for suspend alone: its power manager's hold also keeps the screen from
  // blanking and locking, and a portal there has no other hold to reach. Its idle sleep, off unless
  // the user sets it, stays free.
  if (power_management_is_xfce(bus)) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return;
  }
  if (GVariant* reply = call_session(bus, kPowerManagement, kPowerManagementPath, kPowerManagementInhibit, "Inhibit",
                                     g_variant_new("(ss)", who_.c_str(), why_.c_str()), G_VARIANT_TYPE("(u)"))) {
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    held_with(SessionService::PowerManagement, cookie, {});
    return;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(why_.c_str()));
  if (GVariant* reply = call_session(bus, kPortal, kPortalPath, "org.freedesktop.portal.Inhibit", "Inhibit",
                                     g_variant_new("(sua{sv})", "", kSuspendFlag, &options), G_VARIANT_TYPE("(o)"))) {
    const gchar* request = nullptr;
    g_variant_get(reply, "(&o)", &request);
    std::string path = request;
    g_variant_unref(reply);
    held_with(SessionService::Portal, 0, std::move(path));
    return;
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void LogindInhibitor::release_session_suspend() {
  if (!session_bus_) return;
  auto* bus = static_cast<GDBusConnection*>(session_bus_);
  GVariant* reply = nullptr;
  switch (session_service_) {
    case SessionService::GnomeSession:
      reply = call_session(bus, kGnomeSession, kGnomeSessionPath, kGnomeSession, "Uninhibit",
                           g_variant_new("(u)", session_cookie_), nullptr);
      break;
    case SessionService::PowerManagement:
      reply = call_session(bus, kPowerManagement, kPowerManagementPath, kPowerManagementInhibit, "UnInhibit",
                           g_variant_new("(u)", session_cookie_), nullptr);
      break;
    case SessionService::Portal:
      reply = call_session(bus, kPortal, portal_request_.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                           nullptr);
      break;
  }
  if (reply) g_variant_unref(reply);
  // Closing the connection ends the inhibitor too, should the call above have failed.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  session_bus_ = nullptr;
  portal_request_.clear();
}

void LogindInhibitor::release() {
  release_session_suspend();
  fd_.reset();
}

bool LogindInhibitor::held() const { return static_cast<bool>(fd_); }

std::unique_ptr<SleepInhibitor> make_system_sleep_inhibitor(std::string who, std::string why) {
  return std::make_unique<LogindInhibitor>(std::move(who), std::move(why));
}

}  // namespace dornix::platform
