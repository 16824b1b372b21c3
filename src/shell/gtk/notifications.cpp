// Notifications are the session bus's org.freedesktop.Notifications: Notify with a "default"
// action, so that a click is reported (ActionInvoked), and the picture as "image-data";
// NotificationClosed tells how one ended. Every call is asynchronous, on the main loop, and
// bounded in time: a desktop without a notification service, or one that does not answer,
// is an error for the page, never a wait. A Notify answered after the page was told it failed
// is closed at once with the id that came late, so the desktop never shows a notification the
// page does not know of; the Notify calls awaiting an answer are bounded.
#include "shell/gtk/notifications.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dornix::shell::gtk {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr gint kCallTimeoutMs = 10000;

std::string error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// The text for a failed call to the service: its absence said plainly.
std::string service_error(GError* error) {
  const bool absent = error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  const bool silent = error != nullptr && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT));
  std::string text = error_text(error);
  if (absent) return "no notification service is running on this desktop (" + text + ")";
  if (silent) return "the desktop's notification service did not answer (" + text + ")";
  return "the desktop's notification service failed: " + text;
}

NotificationEnd end_of(guint32 reason) {
  switch (reason) {
    case 1:
      return NotificationEnd::Expired;
    case 2:
      return NotificationEnd::Dismissed;
    case 3:
      return NotificationEnd::Closed;
    default:
      return NotificationEnd::Other;
  }
}

// The callback of one asynchronous call, owning what it needs until it runs.
template <class F>
struct Pending {
  F fn;
  static void run(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Pending*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    self->fn(G_DBUS_CONNECTION(source), reply, error);  // takes the reply and the error
    delete self;
  }
};

template <class F>
void call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
          GVariant* args, const GVariantType* reply_type, F fn, gint timeout_ms = kCallTimeoutMs) {
  g_dbus_connection_call(bus, name, path, interface, method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                         nullptr, &Pending<F>::run, new Pending<F>{std::move(fn)});
}

// One Notify given to the service: the page's answer, until it was given.
struct Notifying {
  std::function<void(base::Expected<std::uint64_t>)> done;
  guint deadline = 0;
  std::string late;  // what the page is told at the deadline
};

std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

GVariant* image_data(const NotificationImage& image) {
  const gsize size = image.rgba.size();
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.rgba.data(), size, 1);
  return g_variant_new("(iiibii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                       static_cast<gint32>(image.width * 4), TRUE, 8, 4, bytes);
}

class GioNotifications final : public NotificationService, public std::enable_shared_from_this<GioNotifications> {
 public:
  explicit GioNotifications(NotificationLimits limits) : limits_(limits) {}

  ~GioNotifications() override {
    if (bus_ == nullptr) return;
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }

  void set_sink(NotificationSink sink) override { sink_ = std::move(sink); }

  void available(std::function<void(bool)> done) override {
    with_bus([done = std::move(done)](GDBusConnection* bus, std::string) mutable {
      if (bus == nullptr) return done(false);
      call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
           g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
           [done = std::move(done)](GDBusConnection* bus, GVariant* reply, GError* error) mutable {
             gboolean owned = FALSE;
             if (reply != nullptr) {
               g_variant_get(reply, "(b)", &owned);
               g_variant_unref(reply);
             }
             if (error != nullptr) g_error_free(error);
             if (owned) return done(true);
             // Not running, but the bus would start it for the first notification.
             call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
                  nullptr, G_VARIANT_TYPE("(as)"),
                  [done = std::move(done)](GDBusConnection*, GVariant* names, GError* failed) {
                    bool found = false;
                    if (names != nullptr) {
                      GVariantIter* iter = nullptr;
                      const char* name = nullptr;
                      g_variant_get(names, "(as)", &iter);
                      while (!found && g_variant_iter_loop(iter, "&s", &name)) found = g_strcmp0(name, kName) == 0;
                      g_variant_iter_free(iter);
                      g_variant_unref(names);
                    }
                    if (failed != nullptr) g_error_free(failed);
                    done(found);
                  });
           });
    });
  }

  void show(NotificationRequest request, std::function<void(base::Expected<std::uint64_t>)> done) override {
    if (in_flight_ >= limits_.max_in_flight)
      return done(base::Error{"too many notifications are waiting for the desktop's notification service (" +
                              std::to_string(limits_.max_in_flight) + "): try again once it has answered"});
    ++in_flight_;
    auto weak = weak_from_this();
    with_bus(
        [weak, request = std::move(request), done = std::move(done)](GDBusConnection* bus, std::string why) mutable {
          auto self = weak.lock();
          if (!self) return;
          if (bus == nullptr) {
            --self->in_flight_;
            return done(base::Error{"no session bus for notifications: " + why});
          }
          self->notify(bus, request, std::move(done));
        });
  }

  void close(std::uint64_t id, std::function<void(base::Expected<void>)> done) override {
    with_bus([id, done = std::move(done)](GDBusConnection* bus, std::string why) mutable {
      if (bus == nullptr) return done(base::Error{"no session bus for notifications: " + why});
      call(bus, kName, kPath, kInterface, "CloseNotification", g_variant_new("(u)", static_cast<guint32>(id)), nullptr,
           [done = std::move(done)](GDBusConnection*, GVariant* reply, GError* error) {
             if (reply == nullptr) return done(base::Error{service_error(error)});
             g_variant_unref(reply);
             done({});
           });
    });
  }

 private:
  using BusUser = std::function<void(GDBusConnection* bus, std::string why)>;

  // The call itself waits without a time limit, so that a late answer is still heard: the page
  // is answered at the deadline, and a notification shown after that is taken away again.
  void notify(GDBusConnection* bus, const NotificationRequest& request,
              std::function<void(base::Expected<std::uint64_t>)> done) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");  // a click on the notification itself
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (request.image && !request.image->rgba.empty())
      g_variant_builder_add(&hints, "{sv}", "image-data", image_data(*request.image));
    GVariant* args = g_variant_new("(susssasa{sv}i)", request.app_name.c_str(), 0u, "", request.title.c_str(),
                                   request.body.c_str(), &actions, &hints, -1);
    auto pending = std::make_shared<Notifying>();
    pending->done = std::move(done);
    pending->late =
        "the desktop's notification service did not answer within " + duration_text(limits_.answer_deadline);
    const auto deadline_ms = static_cast<guint>(limits_.answer_deadline.count());
    pending->deadline = g_timeout_add_full(
        G_PRIORITY_DEFAULT, deadline_ms,
        [](gpointer data) -> gboolean {
          auto& pending = *static_cast<std::shared_ptr<Notifying>*>(data);
          pending->deadline = 0;
          if (auto done = std::exchange(pending->done, nullptr)) done(base::Error{pending->late});
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Notifying>(pending),
        [](gpointer data) { delete static_cast<std::shared_ptr<Notifying>*>(data); });
    call(
        bus, kName, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
        [weak = weak_from_this(), pending](GDBusConnection* bus, GVariant* reply, GError* error) {
          if (pending->deadline != 0) g_source_remove(std::exchange(pending->deadline, 0));
          if (auto self = weak.lock()) --self->in_flight_;
          guint32 id = 0;
          if (reply != nullptr) {
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
          }
          auto done = std::exchange(pending->done, nullptr);
          if (!done) {
            // The page heard that this one failed: it must not stay on screen unknown.
            if (error != nullptr) g_error_free(error);
            if (reply != nullptr)
              g_dbus_connection_call(bus, kName, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id),
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
            return;
          }
          if (reply == nullptr) return done(base::Error{service_error(error)});
          if (error != nullptr) g_error_free(error);
          done(std::uint64_t{id});
        },
        G_MAXINT);
  }

  // The session bus, connected once; the service's signals are heard from then on. A failed
  // connection is tried again by the next call.
  void with_bus(BusUser use) {
    if (bus_ != nullptr) return use(bus_, {});
    waiting_.push_back(std::move(use));
    if (waiting_.size() > 1) return;
    auto* self = new std::weak_ptr<GioNotifications>(weak_from_this());
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &GioNotifications::on_bus, self);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<GioNotifications>*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    auto self = weak->lock();
    delete weak;
    if (!self) {
      if (bus != nullptr) g_object_unref(bus);
      if (error != nullptr) g_error_free(error);
      return;
    }
    std::string why;
    if (bus == nullptr) {
      why = error_text(error);
    } else {
      if (error != nullptr) g_error_free(error);
      // The bus is shared with the rest of the process; losing it must not end the shell.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      self->bus_ = bus;
      self->subscription_ = g_dbus_connection_signal_subscribe(
          bus, kName, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &GioNotifications::on_signal,
          new std::weak_ptr<GioNotifications>(self),
          [](gpointer w) { delete static_cast<std::weak_ptr<GioNotifications>*>(w); });
    }
    auto waiting = std::move(self->waiting_);
    self->waiting_.clear();
    for (auto& use : waiting) use(self->bus_, why);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* args,
                        gpointer data) {
    auto self = static_cast<std::weak_ptr<GioNotifications>*>(data)->lock();
    if (!self) return;
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(args, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(args, "(u&s)", &id, &action);
      if (g_strcmp0(action, "default") == 0 && self->sink_.clicked) self->sink_.clicked(id);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(args, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(args, "(uu)", &id, &reason);
      if (self->sink_.ended) self->sink_.ended(id, end_of(reason));
    }
  }

  NotificationLimits limits_;
  std::size_t in_flight_ = 0;
  NotificationSink sink_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::vector<BusUser> waiting_;
};

}  // namespace

std::shared_ptr<NotificationService> make_notification_service(NotificationLimits limits) {
  return std::make_shared<GioNotifications>(limits);
}

}  // namespace dornix::shell::gtk
