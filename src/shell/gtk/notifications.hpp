#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus (GIO).
#include <chrono>
#include <cstddef>
#include <memory>

#include "shell/services/notifications.hpp"

namespace dornix::shell::gtk {

struct NotificationLimits {
  // How long a page waits for the service to take a notification before it is told it failed.
  std::chrono::milliseconds answer_deadline{10000};
  // Notifications given to the service and not yet answered; one more fails at once. At 64, a
  // service that takes 0.1 s for each still answers the last of them within the deadline, and
  // it is half the message bus's own default cap on one client's calls awaiting a reply (128).
  std::size_t max_in_flight = 64;
};

std::shared_ptr<NotificationService> make_notification_service(NotificationLimits limits = {});

}  // namespace dornix::shell::gtk
