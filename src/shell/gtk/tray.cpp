// One StatusNotifierItem per icon, under a bus name of its own. The item says ItemIsMenu, so
// tray hosts open its menu on a left click as well as on a right one; the menu itself is
// served by libdbusmenu-glib. The item is wanted from its making to its end: it registers with
// every StatusNotifierWatcher that appears (a panel started after the shell, or restarted,
// knows no items), so building it fails only when it cannot be exported.
#include "shell/gtk/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace dornix::shell::gtk {

namespace {

// Puts an icon and its menu on the session bus and turns picks in that menu into calls of the
// caller's callback. SniTray builds an SniIcon and runs its start, which makes the menu, exports
// the item, takes a bus name and only then looks out for watchers, so that a watcher is told a
// name that can already answer. From then on callbacks drive the icon: property reads are answered
// from the stored spec, and an activated menu item is mapped back to its id. These callbacks hold
// the icon as a raw pointer, so the destructor has to detach them before the members go.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// In milliseconds. The name request in start blocks its caller for up to this long; the
// registration with a watcher uses the same limit without blocking.
constexpr int kBusTimeoutMs = 5000;

// GDBus checks calls against this description before it reaches the callbacks. A property added
// here needs a branch in on_get as well; all are read-only, which is why the vtable in start has
// no setter.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on the first call and kept for the life of the process. start takes interfaces[0], so the
// XML must stay well formed with the item's interface first.
GDBusNodeInfo* item_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

// Four bytes per pixel: a 22 by 22 image needs 1936. The size_t comes first so that the product is
// computed in that width. pixmap_variant relies on this check, since its loop reads that many
// bytes unchecked.
bool whole(const TrayImage& image) { return image.rgba.size() >= std::size_t{image.width} * image.height * 4; }

// a(iiay): ARGB32 images in network byte order, smallest first, so that a host takes the size
// that fits its scale.
GVariant* pixmap_variant(const std::optional<TrayImage>& image, const std::vector<TrayImage>& others = {}) {
  // Borrowed pointers into the arguments, used only within this call. Images with too few bytes
  // are left out; with none left the result is an empty array, still of the right type.
  std::vector<const TrayImage*> images;
  if (image && whole(*image)) images.push_back(&*image);
  for (const auto& other : others)
    if (whole(other)) images.push_back(&other);
  // Ordered by area, so 16 by 16 (256) comes before 22 by 22 (484). Being stable, the sort keeps
  // the main image ahead of another of equal area.
  std::stable_sort(images.begin(), images.end(),
                   [](const TrayImage* a, const TrayImage* b) { return a->width * a->height < b->width * b->height; });
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const TrayImage* picture : images) {
    std::vector<guint8> argb(std::size_t{picture->width} * picture->height * 4);
    for (std::size_t i = 0; i < argb.size(); i += 4) {
      // Alpha moves from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30. Writing
      // single bytes gives the same order on any host.
      argb[i] = picture->rgba[i + 3];
      argb[i + 1] = picture->rgba[i];
      argb[i + 2] = picture->rgba[i + 1];
      argb[i + 3] = picture->rgba[i + 2];
    }
    // Copies the pixels, so argb may end with this pass of the loop; the builder then takes over
    // the floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(picture->width),
                          static_cast<gint32>(picture->height), bytes);
  }
  return g_variant_builder_end(&builder);
}

class SniIcon final : public NativeTrayIcon {
 public:
  SniIcon(TrayIconSpec spec, std::function<void(std::string)> on_pick)
      : spec_(std::move(spec)), on_pick_(std::move(on_pick)) {}

  // Also runs after a start that failed halfway, so each step first tests whether its member was
  // ever set.
  ~SniIcon() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    // The server or the root may still hold references to the items, so dropping ours need not end
    // them; a handler left connected could then run with a dead icon.
    for (auto* item : items_) g_signal_handlers_disconnect_by_data(item, this);
    if (server_ != nullptr) g_object_unref(server_);
    for (auto* item : items_) g_object_unref(item);
    if (root_ != nullptr) g_object_unref(root_);
    if (connection_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
      // The session connection is shared within the process and outlives the icon, so the name
      // would stay taken if it were not given back here.
      if (owned_name_)
        g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               -1, nullptr, nullptr, nullptr);
      // The release above is only queued; this blocks until it has been written out, so it is not
      // lost if the process ends right after.
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  // To be called once, on a thread whose main context is being run, because the exported object's
  // calls are dispatched there. On failure it just returns and leaves the undoing to the
  // destructor.
  base::Expected<void> start() {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection_ == nullptr) return fail("no session bus", error);

    root_ = dbusmenu_menuitem_new();
    // Counts from 1 because dbusmenu uses 0 for the root.
    int next_id = 1;
    for (const auto& entry : spec_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id++);
      if (item == nullptr) return base::Error{"the menu item `" + entry.id + "` could not be made"};
      // items_ keeps the reference from the making, and the root takes its own when the item is
      // appended. ids_ grows in step, so one index fits both.
      items_.push_back(item);
      ids_.push_back(entry.id);
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&SniIcon::on_activated), this);
      dbusmenu_menuitem_child_append(root_, item);
    }
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);

    static GDBusInterfaceVTable vtable = {&SniIcon::on_method, &SniIcon::on_get, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, kItemPath, item_info()->interfaces[0], &vtable, this,
                                                      nullptr, &error);
    if (registration_ == 0) return fail("the tray item could not be exported", error);

    static std::atomic<int> serial{0};
    // The second icon of process 4242 gets the ending "-4242-2". The counter never goes back, so a
    // later icon does not reuse an earlier name.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (reply == nullptr) return fail("the tray item's bus name could not be had", error);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Without queueing, a name held by someone else is answered with a code other than 1, and no
    // claim to it remains.
    if (result != 1 /* primary owner */) return base::Error{"the tray item's bus name is taken"};
    // Set only once the name is ours, so the destructor never releases one it did not get.
    owned_name_ = true;

    // Called at once when a watcher is there already, and again for each new owner.
    watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &SniIcon::on_watcher, nullptr, this, nullptr);
    return {};
  }

 private:
  // Takes over the error and frees it; a null error leaves the text as `what` alone.
  static base::Expected<void> fail(const std::string& what, GError* error) {
    std::string text = what;
    if (error != nullptr) {
      text += ": ";
      text += error->message;
      g_error_free(error);
    }
    return base::Error{text};
  }

  // Registers with the owner that just appeared; nothing waits for its answer, and a watcher
  // that refuses leaves the item exported for the next one.
  static void on_watcher(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    // Addressed to the owner's unique name, so the call reaches the very instance that appeared
    // and not a successor.
    g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kBusTimeoutMs, nullptr, nullptr, nullptr);
  }

  static void on_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    // Finds the id by the item's position. The callback must not destroy the icon, as the loop
    // reads items_ again after it returns.
    for (std::size_t i = 0; i < self->items_.size(); ++i)
      if (self->items_[i] == item && self->on_pick_) self->on_pick_(self->ids_[i]);
  }

  // Answers every declared method with an empty result, so that the caller is not left waiting for
  // a reply.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    // Clicks on the icon itself do nothing: the host opens the menu.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data) {
    auto* self = static_cast<SniIcon*>(data);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (p == "Title") return g_variant_new_string(self->spec_.tooltip.value_or("").c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmap_variant(self->spec_.image, self->spec_.other_sizes);
    if (p == "AttentionIconPixmap") return pixmap_variant(std::nullopt);
    // The tooltip text goes in the title field, the third of the four; the description after it
    // stays empty.
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(std::nullopt), self->spec_.tooltip.value_or("").c_str(),
                           "");
    // Follows the spec: when false, a host may send Activate on a left click, which on_method
    // answers without acting.
    if (p == "ItemIsMenu") return g_variant_new_boolean(self->spec_.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  TrayIconSpec spec_;
  std::function<void(std::string)> on_pick_;
  GDBusConnection* connection_ = nullptr;
  // Zero means not exported, matching what GDBus returns on failure; watch_ uses zero in the same
  // way.
  guint registration_ = 0;
  guint watch_ = 0;
  bool owned_name_ = false;
  std::string bus_name_;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<DbusmenuMenuitem*> items_;
  std::vector<std::string> ids_;
  DbusmenuServer* server_ = nullptr;
};

class SniTray final : public TrayDriver {
 public:
  base::Expected<std::unique_ptr<NativeTrayIcon>> create_icon(const TrayIconSpec& spec,
                                                              std::function<void(std::string)> on_pick) override {
    auto icon = std::make_unique<SniIcon>(spec, std::move(on_pick));
    // If this fails, the half-built icon is destroyed on return and the caller gets only the
    // error.
    auto started = icon->start();
    if (!started) return started.failure();
    return std::unique_ptr<NativeTrayIcon>(std::move(icon));
  }
};

}  // namespace

std::unique_ptr<TrayDriver> make_tray_driver() { return std::make_unique<SniTray>(); }

}  // namespace dornix::shell::gtk
