#include "platform/sleep_inhibitor_logind.hpp"

#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace dornix::platform {

LogindInhibitor::LogindInhibitor(std::string who, std::string why) : who_(std::move(who)), why_(std::move(why)) {}

LogindInhibitor::~LogindInhibitor() { release(); }

namespace {

void set_error(std::string* error_text, GError* error, const char* fallback) {
  if (error_text) *error_text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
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

bool LogindInhibitor::hold(std::string* error_text) {
  if (fd_ >= 0) return true;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    set_error(error_text, error, "no system bus");
    return false;
  }
  GDBusConnection* bus = connect_to(address, &error);
  g_free(address);
  if (!bus) {
    set_error(error_text, error, "cannot connect to the system bus");
    return false;
  }
  // Only what idle sleep needs: a "sleep" lock would also block a suspend the user asks for
  // (closing the lid, the power menu).
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", who_.c_str(), why_.c_str(), "block"), G_VARIANT_TYPE("(h)"),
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
  hold_session_idle();
  return true;
}

// The desktop's own idle handling (screen saver, the session's idle suspend) listens to the
// session's inhibitors rather than to logind. Best effort: a desktop without one changes
// nothing in the outcome.
void LogindInhibitor::hold_session_idle() {
  const std::string address = session_bus_address();
  if (address.empty()) return;
  GDBusConnection* bus = connect_to(address.c_str(), nullptr);
  if (!bus) return;
  struct Try {
    const char* name;
    const char* path;
    const char* interface;
    const char* release;
    GVariant* (*arguments)(const LogindInhibitor&);
  };
  static const Try tries[] = {
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "UnInhibit",
       [](const LogindInhibitor& self) { return g_variant_new("(ss)", self.who_.c_str(), self.why_.c_str()); }},
      // Flag 8 is idle alone; 4 would block suspending as well.
      {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit",
       [](const LogindInhibitor& self) {
         return g_variant_new("(susu)", self.who_.c_str(), 0u, self.why_.c_str(), 8u);
       }},
  };
  for (const Try& t : tries) {
    GVariant* reply = g_dbus_connection_call_sync(bus, t.name, t.path, t.interface, "Inhibit", t.arguments(*this),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kSessionCallTimeoutMs, nullptr, nullptr);
    if (!reply) continue;
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    // The connection stays open for the hold: these services also end an inhibitor whose
    // caller has left the bus.
    session_bus_ = bus;
    session_service_ = &t - tries;
    session_cookie_ = cookie;
    return;
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void LogindInhibitor::release() {
  if (session_bus_) {
    static const char* const releases[][4] = {
        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "UnInhibit"},
        {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit"},
    };
    const auto& r = releases[session_service_];
    auto* bus = static_cast<GDBusConnection*>(session_bus_);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, r[0], r[1], r[2], r[3], g_variant_new("(u)", session_cookie_), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kSessionCallTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    session_bus_ = nullptr;
  }
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

bool LogindInhibitor::held() const { return fd_ >= 0; }

std::unique_ptr<SleepInhibitor> make_system_sleep_inhibitor(std::string who, std::string why) {
  return std::make_unique<LogindInhibitor>(std::move(who), std::move(why));
}

}  // namespace dornix::platform
