// The GTK shell's tray item against a StatusNotifierWatcher of the test's on a private session
// bus: the item registers with every watcher that appears (a panel started late, a panel that
// restarts), and offers its picture in every size it was given.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/gtk/tray.hpp"
#include "support/bus_service.hpp"
#include "support/main_loop_wait.hpp"
#include "support/private_bus.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using dornix::shell::NativeTrayIcon;
using dornix::shell::TrayIconSpec;
using dornix::shell::TrayImage;
using dornix::test::BusNameOptions;
using dornix::test::BusService;
using dornix::test::iterate_until;
using dornix::test::PrivateBus;
using dornix::test::ScopedEnv;

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

// A watcher that only records the items registered with it, as a panel's would.
class FakeWatcher {
 public:
  FakeWatcher(const std::string& address, BusNameOptions options = {})
      : service_(
            address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
            [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
              if (method == "RegisterStatusNotifierItem") {
                const gchar* item = nullptr;
                g_variant_get(parameters, "(&s)", &item);
                std::lock_guard g(mutex_);
                items_.emplace_back(item);
              }
              g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](const std::string& property) -> GVariant* {
              if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
              if (property == "ProtocolVersion") return g_variant_new_int32(0);
              return nullptr;
            },
            options) {}

  bool owns_name() const { return service_.owns_name(); }
  std::vector<std::string> items() {
    std::lock_guard g(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
  BusService service_;  // last: its thread records into items_ until it is gone
};

TrayImage square(std::uint32_t side) {
  TrayImage image{std::vector<std::uint8_t>(std::size_t{side} * side * 4), side, side};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 0x11;  // R
    image.rgba[i + 1] = 0x22;
    image.rgba[i + 2] = static_cast<std::uint8_t>(side);  // B tells the sizes apart
    image.rgba[i + 3] = 0xff;
  }
  return image;
}

TrayIconSpec spec() {
  TrayIconSpec spec;
  spec.id = "dornix-voice";
  spec.tooltip = "Dornix";
  spec.menu = {{"voice_talk", "Talk", true, std::nullopt}, {"voice_quit", "Quit", true, std::nullopt}};
  spec.image = square(32);
  for (std::uint32_t side : {256u, 16u, 128u, 24u, 64u, 48u}) spec.other_sizes.push_back(square(side));
  return spec;
}

class GtkTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started here";
    g_weak_ref_init(&session_connection_, nullptr);
  }
  // The process's session connection, which the icons share, goes once the last of them has
  // gone: nothing of an icon is left behind, and the next test connects to its own bus.
  void TearDown() override {
    const bool released = iterate_until(
        [&] {
          GObject* held = static_cast<GObject*>(g_weak_ref_get(&session_connection_));
          if (held != nullptr) g_object_unref(held);
          return held == nullptr;
        },
        20s);
    EXPECT_TRUE(released) << "something of the icons still holds the session connection";
    g_weak_ref_clear(&session_connection_);
  }

  std::unique_ptr<NativeTrayIcon> make_icon() {
    auto made = driver_->create_icon(spec(), [](std::string) {});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_weak_ref_set(&session_connection_, session);
      g_object_unref(session);
    }
    return made ? std::move(*made) : nullptr;
  }

  // The item's property read back over the bus from a connection of the test's, while the
  // item, served on this thread, answers.
  GVariant* item_property(const std::string& item, const char* property) {
    GDBusConnection* reader = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (reader == nullptr) return nullptr;
    struct Read {
      GVariant* value = nullptr;
      bool done = false;
    } read;
    g_dbus_connection_call(
        reader, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        20000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* read = static_cast<Read*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) {
            g_variant_get(reply, "(v)", &read->value);
            g_variant_unref(reply);
          }
          read->done = true;
        },
        &read);
    iterate_until([&] { return read.done; });
    g_object_unref(reader);
    return read.value;
  }

  PrivateBus bus_;
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  GWeakRef session_connection_;
  std::unique_ptr<dornix::shell::TrayDriver> driver_ = dornix::shell::gtk::make_tray_driver();
};

// A panel that restarts: the old watcher goes and a new one takes the name, or a new one takes
// the name over from the old one directly. Either way the new watcher knows no items, and the
// icon must register with it.
TEST_F(GtkTray, RegistersAgainWithAWatcherThatReplacesTheFirst) {
  for (const bool takes_over : {false, true}) {
    SCOPED_TRACE(takes_over ? "the new watcher takes the name over" : "the old watcher goes first");
    auto first = std::make_unique<FakeWatcher>(bus_.address(), BusNameOptions{true, false});
    ASSERT_TRUE(first->owns_name());
    auto icon = make_icon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(iterate_until([&] { return first->items().size() == 1; }));
    const std::string item = first->items()[0];

    if (!takes_over) first.reset();
    FakeWatcher second(bus_.address(), BusNameOptions{false, true});
    ASSERT_TRUE(second.owns_name());
    ASSERT_TRUE(iterate_until([&] { return second.items().size() == 1; })) << "the icon was lost with the panel";
    EXPECT_EQ(second.items()[0], item);
    if (first) EXPECT_EQ(first->items().size(), 1u);
    icon.reset();
  }
}

// The shell started before the panel: the icon is made all the same and shows once a
// watcher comes.
TEST_F(GtkTray, WithoutAWatcherTheIconIsMadeAndRegistersWhenOneAppears) {
  auto icon = make_icon();
  ASSERT_TRUE(icon);
  FakeWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.owns_name());
  ASSERT_TRUE(iterate_until([&] { return watcher.items().size() == 1; }));
  iterate_until([] { return false; }, 200ms);  // a second registration would have come by now
  EXPECT_EQ(watcher.items().size(), 1u);
}

// Only an item that cannot be exported fails: here, no session bus at all.
TEST_F(GtkTray, FailsWithoutASessionBus) {
  ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_.service_dir().string() + "/no-such-socket");
  auto made = driver_->create_icon(spec(), [](std::string) {});
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("no session bus"), std::string::npos) << made.error();
}

TEST_F(GtkTray, OffersThePictureInEverySizeSmallestFirst) {
  FakeWatcher watcher(bus_.address());
  auto icon = make_icon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(iterate_until([&] { return watcher.items().size() == 1; }));
  GVariant* pixmaps = item_property(watcher.items()[0], "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
  std::vector<std::uint32_t> sides;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, height);
    ASSERT_EQ(size, std::size_t(width) * height * 4) << width;
    // ARGB32 in network byte order: alpha, red, green, blue; each size its own picture.
    EXPECT_EQ(argb[0], 0xff);
    EXPECT_EQ(argb[1], 0x11);
    EXPECT_EQ(argb[2], 0x22);
    EXPECT_EQ(argb[3], static_cast<std::uint8_t>(width));
    sides.push_back(static_cast<std::uint32_t>(width));
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

}  // namespace
