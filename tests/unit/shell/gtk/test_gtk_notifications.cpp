// The desktop notifications of the GTK shell against a notification server of the test's on a
// private session bus: one that keeps its answers until the test lets them go, one that takes
// 0.1 s for each. What a page is told about a notification must be what the desktop shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/gtk/notifications.hpp"
#include "support/bus_service.hpp"
#include "support/main_loop_wait.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using dornix::base::Expected;
using dornix::shell::NotificationRequest;
using dornix::test::BusService;
using dornix::test::iterate_until;
using dornix::test::PrivateBus;
using dornix::test::ScopedEnv;

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// org.freedesktop.Notifications that answers Notify at once, only when told to (Hold), or one
// call every `pace` in the order they came (Slow). Ids count from 1.
class FakeServer {
 public:
  enum class Mode { Prompt, Hold, Slow };

  FakeServer(const std::string& address, Mode mode, std::chrono::milliseconds pace = 100ms)
      : mode_(mode),
        pace_(pace),
        service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kIntrospection,
                 [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                   on_call(method, parameters, invocation);
                 }) {}
  // Calls still held go unanswered: the bus tells their callers that no reply will come.
  ~FakeServer() {
    service_.run([this](GDBusConnection*) {
      std::lock_guard g(mutex_);
      for (auto* invocation : queue_) g_object_unref(invocation);
      queue_.clear();
    });
  }

  bool owns_name() const { return service_.owns_name(); }
  void set_mode(Mode mode) { mode_ = mode; }
  // Answers every Notify held so far, in order.
  void answer_held() {
    service_.run([this](GDBusConnection*) {
      std::lock_guard g(mutex_);
      while (!queue_.empty()) answer_one_locked();
    });
  }
  std::size_t held() {
    std::lock_guard g(mutex_);
    return queue_.size();
  }
  std::size_t received() {
    std::lock_guard g(mutex_);
    return received_;
  }
  std::vector<guint32> given() {  // ids answered, in order
    std::lock_guard g(mutex_);
    return given_;
  }
  std::set<guint32> closed() {
    std::lock_guard g(mutex_);
    return closed_;
  }

 private:
  void on_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::lock_guard g(mutex_);
    if (method == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      closed_.insert(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    ++received_;
    queue_.push_back(invocation);
    if (mode_ == Mode::Prompt) return answer_one_locked();
    if (mode_ == Mode::Slow && !ticking_) {
      ticking_ = true;
      GSource* tick = g_timeout_source_new(static_cast<guint>(pace_.count()));
      g_source_set_callback(
          tick,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<FakeServer*>(data);
            std::lock_guard g(self->mutex_);
            if (!self->queue_.empty()) self->answer_one_locked();
            self->ticking_ = !self->queue_.empty();
            return self->ticking_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(tick, g_main_context_get_thread_default());
      g_source_unref(tick);
    }
  }

  void answer_one_locked() {
    GDBusMethodInvocation* invocation = queue_.front();
    queue_.erase(queue_.begin());
    const guint32 id = ++next_id_;
    given_.push_back(id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  std::atomic<Mode> mode_;
  std::chrono::milliseconds pace_;
  std::mutex mutex_;
  std::vector<GDBusMethodInvocation*> queue_;
  bool ticking_ = false;
  std::size_t received_ = 0;
  guint32 next_id_ = 0;
  std::vector<guint32> given_;
  std::set<guint32> closed_;
  BusService service_;  // last: its thread calls on_call until it is gone
};

// What the page was told for each notification asked for.
struct Answers {
  std::vector<Expected<std::uint64_t>> got;
  std::size_t asked = 0;

  void show(dornix::shell::NotificationService& service, const std::string& title) {
    ++asked;
    service.show(NotificationRequest{"Dornix", title, "body", std::nullopt},
                 [this](Expected<std::uint64_t> id) { got.push_back(std::move(id)); });
  }
  bool all_answered() const { return got.size() == asked; }
  std::size_t shown() const {
    std::size_t n = 0;
    for (const auto& id : got) n += id ? 1 : 0;
    return n;
  }
  std::set<guint32> ids() const {
    std::set<guint32> out;
    for (const auto& id : got)
      if (id) out.insert(static_cast<guint32>(*id));
    return out;
  }
  std::size_t failures_with(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& id : got)
      if (!id && id.error().find(text) != std::string::npos) ++n;
    return n;
  }
};

class GtkNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
  }
  PrivateBus bus_;
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
};

TEST_F(GtkNotifications, AnAnswerAfterThePageWasToldItFailedTakesTheNotificationAway) {
  FakeServer server(bus_.address(), FakeServer::Mode::Hold);
  ASSERT_TRUE(server.owns_name());
  auto service = dornix::shell::gtk::make_notification_service({200ms, 64});
  Answers page;
  page.show(*service, "late");
  ASSERT_TRUE(iterate_until([&] { return page.all_answered(); }));
  ASSERT_FALSE(page.got[0]);
  EXPECT_EQ(page.got[0].error(), "the desktop's notification service did not answer within 200 ms");
  ASSERT_TRUE(iterate_until([&] { return server.held() == 1; }));

  server.answer_held();  // the desktop shows it now: it must go again
  ASSERT_TRUE(iterate_until([&] { return server.closed().count(1) == 1; }))
      << "the late notification " << server.given().at(0) << " stayed on the desktop";

  // One answered in time is the page's, and stays.
  server.set_mode(FakeServer::Mode::Prompt);
  page.show(*service, "in time");
  ASSERT_TRUE(iterate_until([&] { return page.all_answered(); }));
  ASSERT_TRUE(page.got[1]) << page.got[1].error();
  EXPECT_EQ(*page.got[1], 2u);
  iterate_until([] { return false; }, 100ms);  // a close would have been sent by now
  EXPECT_EQ(server.closed(), std::set<guint32>{1});
}

TEST_F(GtkNotifications, NotificationsAwaitingTheServiceAreBounded) {
  auto server = std::make_unique<FakeServer>(bus_.address(), FakeServer::Mode::Hold);
  ASSERT_TRUE(server->owns_name());
  auto service = dornix::shell::gtk::make_notification_service({60s, 3});
  Answers page;
  for (int i = 0; i < 4; ++i) page.show(*service, "n" + std::to_string(i));
  // The fourth is refused at once, without reaching the desktop.
  ASSERT_EQ(page.got.size(), 1u);
  ASSERT_FALSE(page.got[0]);
  EXPECT_EQ(page.got[0].error(),
            "too many notifications are waiting for the desktop's notification service (3): try again once it has "
            "answered");
  ASSERT_TRUE(iterate_until([&] { return server->held() == 3; }));
  server->answer_held();
  ASSERT_TRUE(iterate_until([&] { return page.all_answered(); }));
  EXPECT_EQ(page.ids(), (std::set<guint32>{1, 2, 3}));

  // Answered, they no longer count.
  page.show(*service, "after");
  ASSERT_TRUE(iterate_until([&] { return server->held() == 1; }));
  EXPECT_EQ(page.got.size(), 4u);

  // A service that goes away with notifications in flight: each is answered with an error,
  // and none counts any longer.
  page.show(*service, "lost");
  ASSERT_TRUE(iterate_until([&] { return server->held() == 2; }));
  server.reset();
  ASSERT_TRUE(iterate_until([&] { return page.all_answered(); }));
  EXPECT_FALSE(page.got[4]);
  EXPECT_FALSE(page.got[5]);
  server = std::make_unique<FakeServer>(bus_.address(), FakeServer::Mode::Prompt);
  for (int i = 0; i < 3; ++i) page.show(*service, "again" + std::to_string(i));
  ASSERT_TRUE(iterate_until([&] { return page.all_answered(); }));
  EXPECT_EQ(page.shown(), 6u) << "the bound still counted the lost ones";
}

// The flood of the report: 300 quick notifications, a service that takes 0.1 s for each. The
// page's own count must match the desktop's: every notification left on screen is one the
// page was given an id for, and every failure it heard is one the desktop does not show.
TEST_F(GtkNotifications, AFloodOnASlowServiceShowsOnlyWhatThePageWasToldOf) {
  FakeServer server(bus_.address(), FakeServer::Mode::Slow, 100ms);
  ASSERT_TRUE(server.owns_name());
  auto service = dornix::shell::gtk::make_notification_service();
  Answers page;
  for (int i = 0; i < 300; ++i) page.show(*service, "flood " + std::to_string(i));
  ASSERT_TRUE(iterate_until([&] { return page.all_answered(); }, 120s));
  // The desktop has answered every call it got, and what it shows settled.
  const auto settled = [&] {
    if (server.held() != 0 || server.given().size() != server.received()) return false;
    std::set<guint32> shown;
    for (guint32 id : server.given())
      if (!server.closed().count(id)) shown.insert(id);
    return shown == page.ids();
  };
  const bool agrees = iterate_until(settled, 120s);
  std::size_t unknown = 0;
  for (guint32 id : server.given())
    if (!server.closed().count(id) && !page.ids().count(id)) ++unknown;
  std::cout << "300 asked: " << page.ids().size() << " shown with an id, "
            << page.failures_with("too many notifications") << " refused at once, "
            << page.failures_with("did not answer") << " told late, " << server.given().size()
            << " reached the desktop, " << unknown << " shown unknown to the page\n";
  EXPECT_TRUE(agrees);
  EXPECT_EQ(unknown, 0u);
  EXPECT_EQ(page.failures_with("too many notifications"), 300u - 64u);
}

}  // namespace
