/*
 * Keeps the system awake between hold() and release(), with one implementation for Windows and one
 * for Linux. Both make a repeated hold() succeed without a second request and a repeated release()
 * do nothing, and the destructor releases whatever is still held. The Windows state belongs to a
 * thread, so release() has to run on the thread that called hold(). The Linux hold() makes
 * blocking D-Bus calls and keeps nothing but the descriptor it gets back.
 */
#include "shell/gtk/logind_inhibitor.hpp"

#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <vector>
#else
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#endif

namespace dornix::shell {

LogindInhibitor::LogindInhibitor(std::string who, std::string why) : who_(std::move(who)), why_(std::move(why)) {}

LogindInhibitor::~LogindInhibitor() { release(); }

#ifdef _WIN32

namespace {

// The system's message for an HRESULT, then " (0xXXXXXXXX)"; the code alone without one.
std::string hresult_text(std::uint32_t hresult) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory it allocates, hence the cast and
  // the LocalFree() below. IGNORE_INSERTS matters because no arguments are supplied for
  // placeholders in the message.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hresult), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    // System messages usually end in a line break, which would separate the text from the code
    // appended to it.
    while (length > 0 && (buffer[length - 1] == L'\t' || buffer[length - 1] == L'\n' ||
                          buffer[length - 1] == L'\v' || buffer[length - 1] == L'\f' ||
                          buffer[length - 1] == L'\r' || buffer[length - 1] == L' ')) {
      --length;
    }
    if (length > 0) {
      // Ill-formed UTF-16 becomes U+FFFD rather than failing the conversion.
      int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
      if (size > 0) {
        // The first call only measured. The explicit length means no terminator is counted, so the
        // string gets exactly the converted bytes.
        message.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), message.data(), size, nullptr, nullptr);
      }
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

// Wraps a Win32 error as an HRESULT: 5 becomes 0x80070005. Zero, and values with the top bit set,
// which are HRESULTs already, pass unchanged.
std::uint32_t hresult_from_win32(DWORD error) {
  if (static_cast<std::int32_t>(error) <= 0) return error;
  return (error & 0x0000FFFFu) | 0x80070000u;
}

}  // namespace

bool LogindInhibitor::hold(std::string* error_text) {
  // Asking again would return our own request as the previous state, and release() would then
  // restore that instead of ending it.
  if (held_) return true;
  EXECUTION_STATE previous = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  if (previous == 0) {
    std::uint32_t hresult = hresult_from_win32(GetLastError());
    if (error_text) *error_text = hresult_text(hresult);
    return false;
  }
  previous_state_ = previous;
  held_ = true;
  return true;
}

void LogindInhibitor::release() {
  if (!held_) return;
  held_ = false;
  SetThreadExecutionState(static_cast<EXECUTION_STATE>(previous_state_));
}

bool LogindInhibitor::held() const { return held_; }

#else

namespace {

// Takes ownership of the error and frees it even when the caller wants no text.
void set_error(std::string* error_text, GError* error, const char* fallback) {
  if (error_text) *error_text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
}

}  // namespace

bool LogindInhibitor::hold(std::string* error_text) {
  // A second lock would overwrite the first descriptor, which could then no longer be closed.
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
  // The "h" in the reply is an index into the descriptor list that comes with the message, not a
  // descriptor itself. A timeout of -1 selects GDBus's default.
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
  // The list's copy has to go too: the lock lasts until every copy of its descriptor is closed, so
  // one left open would survive release().
  if (fds) g_object_unref(fds);
  // Reached with an error when duplicating failed, and without one when the list or a valid index
  // was absent; the fallback text serves the second case.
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
  // Forgetting the number keeps a later release() from closing an unrelated file that has since
  // been given it.
  fd_ = -1;
}

bool LogindInhibitor::held() const { return fd_ >= 0; }

#endif

}  // namespace dornix::shell
