#pragma once
// The notification plugin: the pages' "plugin:notification|" commands onto the desktop's
// notification service, and the pages' window.Notification (scripts/notification.js). Only
// pages notify; no other code of the shell calls it.
//
// What each command does (arguments and results in the README):
//   is_permission_granted, request_permission, permission_state, check_permissions
//       whether the desktop can show notifications now; there is no prompt on a desktop
//   notify, show       shows one ({title, body?, icon?}); the result is its id
//   batch              shows several in order; the ids
//   get_active         the calling window's notifications still on screen
//   cancel, remove_active
//                      takes the calling window's notifications with the given ids away
//                      (remove_active without ids: all of them)
//   get_pending        [] (nothing is scheduled here)
//   list_channels      [] (a desktop has no channels)
//   create_channel, delete_channel, register_action_types, register_listener
//                      refused with a text that says the desktop does not offer them
// The desktop's reports go to the window that showed the notification, as the events
// "dornix:notification-clicked" {id} and "dornix:notification-closed" {id, reason}.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/plugin.hpp"
#include "shell/services/notifications.hpp"

namespace dornix::plugins {

inline constexpr std::string_view kNotificationClicked = "dornix:notification-clicked";
inline constexpr std::string_view kNotificationClosed = "dornix:notification-closed";

class NotificationPlugin : public shell::Plugin {
 public:
  explicit NotificationPlugin(std::shared_ptr<shell::NotificationService> service) : service_(std::move(service)) {}
  std::string name() const override { return "notification"; }
  base::Expected<void> initialise(shell::AppHandle& app, const nlohmann::json* settings) override;
  std::optional<std::string> command_family() const override { return "notification"; }
  bool handle_invoke(const std::string& command, const shell::Invoke& call) override;
  std::string page_script() const override;

  struct Shown {
    // The window by identity, its application held weakly: this record belongs to the plugin,
    // which the application owns.
    shell::WeakAppHandle app;
    std::string label;
    std::uint64_t window_id = 0;
    std::uint64_t desktop_id = 0;
    std::string title, body;

    bool shown_by(const shell::Window& window) const { return window.id() == window_id; }
    // Tells the window, while it still exists, of its notification.
    void tell(std::string_view event, const nlohmann::json& payload) const {
      if (auto app_handle = app.lock())
        if (auto window = app_handle.find_window(label); window && window->id() == window_id)
          (void)window->emit(event, payload);
    }
  };
  // Main thread only.
  struct State {
    std::string app_name;
    std::optional<shell::NotificationImage> window_icon;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Shown> shown;  // by the id the page knows
  };

 private:
  std::shared_ptr<shell::NotificationService> service_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace dornix::plugins
