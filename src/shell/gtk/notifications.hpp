#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus (GIO).
#include <memory>

#include "shell/services/notifications.hpp"

namespace dornix::shell::gtk {

std::shared_ptr<NotificationService> make_notification_service();

}  // namespace dornix::shell::gtk
