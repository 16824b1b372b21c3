#pragma once
// Desktop notifications as balloons of the notification area (Shell_NotifyIconW with NIF_INFO),
// shown one at a time through one icon of the shell's: its window is of class
// kNotificationWindowClass, its number kNotificationIconNumber, and the area reports on it with
// kNotificationCallbackMessage. The icon is on the area while a notification is on screen.
#include <cstdint>
#include <memory>

#include "shell/services/notifications.hpp"

namespace dornix::shell::win {

inline constexpr const wchar_t* kNotificationWindowClass = L"DornixNotification";
inline constexpr unsigned kNotificationIconNumber = 1;
inline constexpr unsigned kNotificationCallbackMessage = 0x8000 + 51;  // WM_APP + 51

// Main thread (the one that runs the message loop): the area's reports reach the sink there.
// Ids count up from `first_id`.
std::shared_ptr<NotificationService> make_notification_service(std::uint64_t first_id = 1);

}  // namespace dornix::shell::win
