#pragma once
// Desktop notifications as balloons of the notification area (Shell_NotifyIconW with NIF_INFO).
// Each notification on screen has a notification-area icon of its own, apart from the tray
// icon's: its window is of class kNotificationWindowClass, the icon's number is the
// notification's id, and the area reports on it with kNotificationCallbackMessage.
#include <memory>

#include "shell/services/notifications.hpp"

namespace dornix::shell::win {

inline constexpr const wchar_t* kNotificationWindowClass = L"DornixNotification";
inline constexpr unsigned kNotificationCallbackMessage = 0x8000 + 51;  // WM_APP + 51

// Main thread (the one that runs the message loop): the area's reports reach the sink there.
std::shared_ptr<NotificationService> make_notification_service();

}  // namespace dornix::shell::win
