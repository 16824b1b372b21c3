// The logind sleep inhibitor against a private message bus: a fake login1 service hands out
// one end of a pipe as the lock, so the test sees the lock's descriptor being closed.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sleep_inhibitor_logind.hpp"
#include "support/bus_service.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"

namespace {

using dornix::platform::LogindInhibitor;
using dornix::test::BusNameOptions;
using dornix::test::BusObject;
using dornix::test::BusService;
using dornix::test::PrivateBus;
using dornix::test::ScopedEnv;

// Each case starts its fakes anew, and the bus may not yet have seen the last case's go.
constexpr BusNameOptions kEarlierFakeMayStillOwnTheName{.wait_for_name = true};

// The out argument has type 'h', a handle: the reply body carries only an index into the list of
// descriptors sent beside the message, not the descriptor itself.
constexpr const char* kLogin1Introspection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' name='what' direction='in'/><arg type='s' name='who' direction='in'/>"
    "<arg type='s' name='why' direction='in'/><arg type='s' name='mode' direction='in'/>"
    "<arg type='h' name='pipe_fd' direction='out'/></method></interface></node>";

// The login1 manager with only Inhibit: it hands out one end of a pipe as the lock.
class FakeLogin1 {
 public:
  // The callback captures this, so a call may reach on_call as soon as service_ is built. The
  // mutex, the flag and both vectors must therefore exist before it.
  explicit FakeLogin1(const std::string& address)
      : service_(
            address, "org.freedesktop.login1", "/org/freedesktop/login1", kLogin1Introspection,
            [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
              on_call(method, parameters, invocation);
            },
            {}, kEarlierFakeMayStillOwnTheName) {}
  ~FakeLogin1() {
    // The reading ends stay open for the fake's whole life and are closed only here, so a test can
    // still poll a lock's pipe after the lock has gone.
    for (int fd : kept_ends_) ::close(fd);
  }

  bool owns_name() const { return service_.owns_name(); }
  // Takes effect from the next Inhibit call. The flag is atomic because the test sets it while the
  // service's thread reads it.
  void set_refuse(bool refuse) { refuse_ = refuse; }
  // Returns a copy made under the lock, because the service's thread replaces the vector with each
  // new call.
  std::vector<std::string> last_arguments() {
    std::lock_guard g(mutex_);
    return arguments_;
  }
  // Our end of the pipe whose other end went to the caller, or -1.
  int kept_end() {
    std::lock_guard g(mutex_);
    // The newest grant is the last element. Earlier ends stay open, so their numbers can't be
    // reused, and a changed value means that another Inhibit was granted.
    return kept_ends_.empty() ? -1 : kept_ends_.back();
  }

 private:
  // Runs on the service's thread. It records the arguments first, then either refuses or makes a
  // new pipe, keeps the reading end and sends the writing end to the caller.
  void on_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method != "Inhibit") return;
    const gchar *what, *who, *why, *mode;
    // The & in the format borrows the strings from parameters, so nothing is freed here. They are
    // valid only while parameters lives, which is why they are copied into arguments_ below.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    {
      std::lock_guard g(mutex_);
      // Stored before the refusal check, so last_arguments() shows refused calls too.
      arguments_ = {what, who, why, mode};
    }
    if (refuse_) {
      // The test looks for this message text in the error that hold() returns.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Permission denied");
      return;
    }
    // ends[0] is for reading and ends[1] for writing. The caller gets the writing end, so closing
    // it shows up here as end of file.
    int ends[2];
    if (::pipe(ends) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    // The index returned, 0 for the first descriptor, is what the 'h' value in the reply refers
    // to. Since the list has its own duplicate, ours must be closed, or the pipe would never reach
    // end of file.
    const gint index = g_unix_fd_list_append(list, ends[1], nullptr);  // keeps a duplicate
    ::close(ends[1]);
    {
      std::lock_guard g(mutex_);
      // Kept before the reply goes out, so once the caller has its answer kept_end() already gives
      // the pipe for that lock.
      kept_ends_.push_back(ends[0]);
    }
    // The reply takes over the floating variant but not our reference to the list, which is
    // dropped below. Until the list is gone its duplicate also counts as an open writer.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  std::atomic<bool> refuse_{false};
  // Guards arguments_ and kept_ends_, which the service's thread writes and the test's thread
  // reads.
  std::mutex mutex_;
  std::vector<std::string> arguments_;
  std::vector<int> kept_ends_;
  BusService service_;  // last: its thread calls on_call until it is gone
};

// Also owns `name` on the service's own connection, waiting for it as the service does for its own.
bool own_also(BusService& service, const char* name) {
  // The deadline is checked only after an attempt, so the name is requested at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Reset on each turn, so a failed call leaves 0. That is neither 3 nor 1, so the loop ends at
    // once with false.
    guint32 reply = 0;
    // The lambda writes reply by reference and the loop reads it straight afterwards, so this
    // relies on run returning only after the lambda has finished.
    service.run([&](GDBusConnection* connection) {
      GVariant* answer = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000,
          nullptr, nullptr);
      if (!answer) return;
      g_variant_get(answer, "(u)", &reply);
      g_variant_unref(answer);
    });
    // The bus answers 1 when the name is now ours and 3 when someone else has it. Only 3 is worth
    // another try: an answer of 3, then 1 after a pause gives true, while 3 at the deadline gives
    // false.
    if (reply != 3 /* another owner */ || std::chrono::steady_clock::now() >= deadline) return reply == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr const char* kXfcePowerManager = "org.xfce.PowerManager";

// A desktop's inhibitor on the session bus, which writes down every call it takes.
class FakeDesktopService {
 public:
  // Xfce's power manager serves the freedesktop power manager's name and its own from one
  // connection; XfceNameAlone is another program that took Xfce's name.
  enum class Kind { GnomeSession, PowerManagement, XfcePowerManager, XfceNameAlone, Portal, ScreenSaver };

  // The second name can be requested only in the body, because it needs the connection that
  // service_ has made. A failure is not reported here but through owns_name().
  FakeDesktopService(const std::string& address, Kind kind, bool refuse = false)
      : refuse_(refuse),
        service_(
            address, name_of(kind), objects_of(kind),
            [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
              on_call(method, parameters, invocation);
            },
            {}, kEarlierFakeMayStillOwnTheName) {
    if (kind == Kind::XfcePowerManager) owns_xfce_name_ = own_also(service_, kXfcePowerManager);
  }

  // For kinds other than XfcePowerManager the second flag keeps its initial true, so only the
  // service's own name counts.
  bool owns_name() const { return service_.owns_name() && owns_xfce_name_; }
  // Every call so far: the object's path, the method, then its arguments as text.
  std::vector<std::string> calls() {
    std::lock_guard g(mutex_);
    return calls_;
  }

  // The object path that the portal's Inhibit returns. objects_of also exports an object there, so
  // the Close call that ends the hold arrives at this fake and is recorded under this path.
  static constexpr const char* kRequest = "/org/freedesktop/portal/desktop/request/1_7/dornix1";

 private:
  // PowerManagement and XfcePowerManager give the same name, so the two differ on the bus only by
  // the extra Xfce name and object.
  static const char* name_of(Kind kind) {
    switch (kind) {
      case Kind::GnomeSession:
        return "org.gnome.SessionManager";
      case Kind::PowerManagement:
      case Kind::XfcePowerManager:
        return "org.freedesktop.PowerManagement";
      case Kind::XfceNameAlone:
        return kXfcePowerManager;
      case Kind::Portal:
        return "org.freedesktop.portal.Desktop";
      case Kind::ScreenSaver:
        return "org.freedesktop.ScreenSaver";
    }
    return "";
  }
  // Gives the objects to export for a kind. The signatures declared here also decide what on_call
  // answers, since it tells the portal's Inhibit from the others by its argument types.
  static std::vector<BusObject> objects_of(Kind kind) {
    const BusObject xfce = {"/org/xfce/PowerManager",
                            "<node><interface name='org.xfce.Power.Manager'><method name='GetInfo'>"
                            "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
                            "<arg type='s' direction='out'/></method></interface></node>"};
    switch (kind) {
      case Kind::GnomeSession:
        return {{"/org/gnome/SessionManager",
                 "<node><interface name='org.gnome.SessionManager'>"
                 "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/>"
                 "</method><method name='Uninhibit'><arg type='u' direction='in'/></method></interface></node>"}};
      case Kind::PowerManagement:
      case Kind::XfcePowerManager: {
        std::vector<BusObject> objects = {
            {"/org/freedesktop/PowerManagement/Inhibit",
             "<node><interface name='org.freedesktop.PowerManagement.Inhibit'>"
             "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
             "<arg type='u' direction='out'/></method>"
             "<method name='UnInhibit'><arg type='u' direction='in'/></method></interface></node>"}};
        // With this object and the second name, the fake looks like Xfce's manager while still
        // offering the ordinary Inhibit, so a call made to it by mistake would be recorded.
        if (kind == Kind::XfcePowerManager) objects.push_back(xfce);
        return objects;
      }
      case Kind::XfceNameAlone:
        return {xfce};
      case Kind::Portal:
        // Two objects, because the hold is taken on the desktop object but ended on the request
        // object.
        return {{"/org/freedesktop/portal/desktop",
                 "<node><interface name='org.freedesktop.portal.Inhibit'>"
                 "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
                 "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method></interface></node>"},
                {kRequest,
                 "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>"}};
      case Kind::ScreenSaver:
        // Offers a working Inhibit, so that a holder which wrongly asked the screen saver would
        // get a cookie and leave an entry in calls().
        return {{"/org/freedesktop/ScreenSaver",
                 "<node><interface name='org.freedesktop.ScreenSaver'>"
                 "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='u' direction='out'/></method>"
                 "<method name='UnInhibit'><arg type='u' direction='in'/></method></interface></node>"}};
    }
    return {};
  }

  // Serves every kind of desktop: it writes the call down as text, then refuses it or answers
  // according to the method and its argument types.
  void on_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    // FALSE leaves out type annotations. A tuple of one prints with a trailing comma, so the
    // cookie comes out as (4711,) and a call without arguments as ().
    gchar* text = g_variant_print(parameters, FALSE);
    {
      std::lock_guard g(mutex_);
      // One entry reads, for example, "/org/gnome/SessionManager Uninhibit (4711,)". The tests
      // compare whole entries, so the spaces and the order matter.
      calls_.push_back(std::string(g_dbus_method_invocation_get_object_path(invocation)) + " " + method + " " + text);
    }
    g_free(text);
    // Checked after recording, so a service that refuses still shows that it was asked.
    if (refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "no");
      return;
    }
    // Stays null for the release calls, which have no out arguments; GDBus then sends an empty
    // reply.
    GVariant* reply = nullptr;
    if (method == "Inhibit") {
      // Only the portal's Inhibit takes (sua{sv}), and it answers with a request path. GNOME's
      // (susu) and the (ss) of the others get the cookie 4711, which must come back in the release
      // call.
      reply = g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sua{sv})")) ? g_variant_new("(o)", kRequest)
                                                                            : g_variant_new("(u)", 4711u);
    }
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  // Needs no lock or atomic: it is set before service_ starts and does not change afterwards.
  bool refuse_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  // Declared after the members that on_call uses, so it is built after them and destroyed before
  // them.
  BusService service_;
  bool owns_xfce_name_ = true;
};

// True when the writing end of the pipe has been closed everywhere (reading sees EOF).
bool writer_closed(int read_end, int timeout_ms) {
  // A hang-up is reported even though only POLLIN is asked for, so poll returns as soon as the
  // last writer closes.
  pollfd p{read_end, POLLIN, 0};
  // Covers both a timeout (0) and a poll error (-1). While a writer is open and silent, the call
  // takes the full timeout before it returns false.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char byte;
  // Zero bytes means end of file. A byte that was read (1) or a read error (-1) gives false.
  return ::read(read_end, &byte, 1) == 0;
}

TEST(LogindInhibitor, FailsWithTheSystemTextWhenThereIsNoBus) {
  const auto missing = std::filesystem::temp_directory_path() / "dornix-no-such-bus" / "socket";
  // The address names a socket in a directory that is not expected to exist, so connecting fails
  // whether or not the machine has a real system bus.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + missing.string());
  LogindInhibitor inhibitor("Dornix", "Dornix remote access is active");
  auto held = inhibitor.hold();
  ASSERT_FALSE(held);
  EXPECT_FALSE(held.error().empty());
  EXPECT_FALSE(inhibitor.held());
  inhibitor.release();  // nothing held: no effect
  EXPECT_FALSE(inhibitor.held());
}

TEST(LogindInhibitor, AgainstAPrivateBus) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  // Never the desktop's own session bus, where a real inhibitor would be taken.
  const auto no_session = std::filesystem::temp_directory_path() / "dornix-no-such-bus" / "socket";
  ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + no_session.string());

  {
    SCOPED_TRACE("no login1 service on the bus");
    // This case must come before the FakeLogin1 below: the bus is running, but nobody owns the
    // login1 name yet.
    LogindInhibitor inhibitor("Dornix", "why");
    auto held = inhibitor.hold();
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().find("org.freedesktop.login1"), std::string::npos) << held.error();
    EXPECT_FALSE(inhibitor.held());
  }
  FakeLogin1 login1(bus.address());
  // Without the name, the later cases would fail for the wrong reason, so the test stops here.
  ASSERT_TRUE(login1.owns_name());
  {
    SCOPED_TRACE("login1 refuses");
    login1.set_refuse(true);
    LogindInhibitor inhibitor("Dornix", "why");
    auto held = inhibitor.hold();
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().find("Permission denied"), std::string::npos) << held.error();
    EXPECT_FALSE(inhibitor.held());
    // The same fake serves the cases that follow, which need their locks granted.
    login1.set_refuse(false);
  }
  {
    SCOPED_TRACE("login1 grants; the lock ends when released");
    LogindInhibitor inhibitor("Dornix", "Dornix remote access is active");
    auto held = inhibitor.hold();
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(inhibitor.held());
    // Sleep alone: an "idle" lock keeps the screen from blanking and locking.
    EXPECT_EQ(login1.last_arguments(),
              (std::vector<std::string>{"sleep", "Dornix", "Dornix remote access is active", "block"}));
    const int kept = login1.kept_end();
    ASSERT_GE(kept, 0);
    // Nothing is written to the pipe, so this waits the full 100 ms in the good case. It would end
    // early only if the lock had been closed.
    EXPECT_FALSE(writer_closed(kept, 100)) << "the lock should be in force";
    EXPECT_TRUE(inhibitor.hold()) << "a second hold keeps the first";
    // Each granted call adds a new pipe, so an unchanged descriptor shows that the second hold
    // made no new request.
    EXPECT_EQ(login1.kept_end(), kept) << "a second hold should not ask again";
    inhibitor.release();
    EXPECT_FALSE(inhibitor.held());
    // The 2000 ms is only an upper limit; poll wakes as soon as the writing end is closed.
    EXPECT_TRUE(writer_closed(kept, 2000)) << "release should close the lock's descriptor";
    held = inhibitor.hold();
    ASSERT_TRUE(held) << "a released holder can hold again: " << held.error();
    // The first pipe's reading end is still open in the fake, so the new pipe must have another
    // number.
    EXPECT_NE(login1.kept_end(), kept);
  }
  {
    SCOPED_TRACE("destroying a holder ends its lock");
    // Held by pointer so that the test can destroy it at a chosen moment, without calling
    // release(), and then watch the pipe.
    auto inhibitor = std::make_unique<LogindInhibitor>("Dornix", "why");
    ASSERT_TRUE(inhibitor->hold());
    const int kept = login1.kept_end();
    ASSERT_GE(kept, 0);
    inhibitor.reset();
    EXPECT_TRUE(writer_closed(kept, 2000));
  }
}

// Runs a table of desktops against one logind fake. For each it checks what every service was
// asked while the hold lasts, and again after the release.
TEST(LogindInhibitor, AlsoHoldsTheDesktopsSuspendInhibitorAndNeverItsIdleOrScreenSaverOne) {
  PrivateBus system;
  PrivateBus session;
  if (system.address().empty() || session.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", system.address());
  ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", session.address());
  FakeLogin1 login1(system.address());
  ASSERT_TRUE(login1.owns_name());

  using Kind = FakeDesktopService::Kind;
  const std::string why = "Dornix remote access is active";
  // These prefixes end in a space because they are joined to the method name to form the entries
  // that FakeDesktopService records.
  const std::string gnome = "/org/gnome/SessionManager ";
  const std::string power = "/org/freedesktop/PowerManagement/Inhibit ";
  const std::string portal = "/org/freedesktop/portal/desktop ";
  const std::string request = std::string(FakeDesktopService::kRequest) + " ";
  // services and calls run in parallel: calls[i] belongs to services[i], so both need the same
  // length, with an empty list for a service that must not be asked.
  const struct Case {
    const char* desktop;
    std::vector<std::pair<Kind, bool>> services;  // what the session offers; true: it refuses
    std::vector<std::vector<std::string>> calls;  // what each service is asked, in order
  } cases[] = {
      {"nothing but logind", {}, {}},
      // A screen saver is on every desktop's bus; it must never be asked.
      {"screen saver alone", {{Kind::ScreenSaver, false}}, {{}}},
      {"GNOME: its session manager with the suspend flag (4), never idle (8)",
       {{Kind::GnomeSession, false}, {Kind::ScreenSaver, false}},
       {{gnome + "Inhibit ('Dornix', 0, '" + why + "', 4)", gnome + "Uninhibit (4711,)"}, {}}},
      {"a freedesktop power manager (KDE)",
       {{Kind::PowerManagement, false}, {Kind::ScreenSaver, false}},
       {{power + "Inhibit ('Dornix', '" + why + "')", power + "UnInhibit (4711,)"}, {}}},
      // Its one hold keeps the screen on and unlocked too; the portal could only reach that.
      {"Xfce's power manager: nothing is asked of it, nor of the portal",
       {{Kind::XfcePowerManager, false}, {Kind::Portal, false}, {Kind::ScreenSaver, false}},
       {{}, {}, {}}},
      {"Xfce's name owned by another program: the freedesktop power manager is held",
       {{Kind::XfceNameAlone, false}, {Kind::PowerManagement, false}},
       {{}, {power + "Inhibit ('Dornix', '" + why + "')", power + "UnInhibit (4711,)"}}},
      {"the portal, with the suspend flag; its request is closed to release",
       {{Kind::Portal, false}, {Kind::ScreenSaver, false}},
       {{portal + "Inhibit ('', 4, {'reason': <'" + why + "'>})", request + "Close ()"}, {}}},
      {"GNOME's answers first: the others are not asked",
       {{Kind::GnomeSession, false}, {Kind::PowerManagement, false}, {Kind::Portal, false}},
       {{gnome + "Inhibit ('Dornix', 0, '" + why + "', 4)", gnome + "Uninhibit (4711,)"}, {}, {}}},
      {"one that refuses: the next is held",
       {{Kind::GnomeSession, true}, {Kind::PowerManagement, false}},
       {{gnome + "Inhibit ('Dornix', 0, '" + why + "', 4)"},
        {power + "Inhibit ('Dornix', '" + why + "')", power + "UnInhibit (4711,)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    // Declared before the inhibitor, so the fakes outlive it. They go at the end of each turn,
    // which frees their names for the next case.
    std::vector<std::unique_ptr<FakeDesktopService>> desktop;
    for (const auto& [kind, refuse] : c.services) {
      desktop.push_back(std::make_unique<FakeDesktopService>(session.address(), kind, refuse));
      ASSERT_TRUE(desktop.back()->owns_name());
    }
    LogindInhibitor inhibitor("Dornix", why);
    auto held = inhibitor.hold();
    // logind grants in every case of the table, so the hold must succeed even where a desktop
    // service refuses or none is there.
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(login1.last_arguments().at(0), "sleep");
    EXPECT_EQ(login1.last_arguments().at(3), "block");
    EXPECT_TRUE(inhibitor.hold());  // a second hold asks nobody again
    for (std::size_t i = 0; i < desktop.size(); ++i) {
      auto taken = c.calls[i];
      // Two entries are a hold and its release, and only the hold may have happened by now.
      // GNOME's pair becomes just its Inhibit; a refusing service's single entry and an empty list
      // stay as they are.
      if (taken.size() == 2) taken.pop_back();  // its release comes later
      EXPECT_EQ(desktop[i]->calls(), taken) << "service " << i << " while held";
    }
    // Read before the release, so that the descriptor is the one belonging to this case's lock.
    const int kept = login1.kept_end();
    inhibitor.release();
    EXPECT_TRUE(writer_closed(kept, 2000)) << "release should close logind's lock";
    for (std::size_t i = 0; i < desktop.size(); ++i)
      EXPECT_EQ(desktop[i]->calls(), c.calls[i]) << "service " << i << " after the release";
  }
  {
    SCOPED_TRACE("logind refuses: nothing is held, not even the desktop's inhibitor");
    // This service would grant a hold, so an empty call list below shows that it was not asked at
    // all, rather than that it refused.
    FakeDesktopService desktop(session.address(), Kind::GnomeSession);
    login1.set_refuse(true);
    LogindInhibitor inhibitor("Dornix", "why");
    EXPECT_FALSE(inhibitor.hold());
    EXPECT_FALSE(inhibitor.held());
    EXPECT_TRUE(desktop.calls().empty());
    login1.set_refuse(false);
  }
}

}  // namespace
