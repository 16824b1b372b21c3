#pragma once
// Desktop notifications as balloons of the notification area (Shell_NotifyIconW with NIF_INFO),
// shown one at a time through one icon of the shell's: its window is of class
// kNotificationWindowClass, its number kNotificationIconNumber, and the area reports on it with
// kNotificationCallbackMessage. The icon is on the area while a notification is on screen.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "shell/services/notifications.hpp"

namespace dornix::shell::win {

inline constexpr const wchar_t* kNotificationWindowClass = L"DornixNotification";
inline constexpr unsigned kNotificationIconNumber = 1;
inline constexpr unsigned kNotificationCallbackMessage = 0x8000 + 51;  // WM_APP + 51

// A balloon whose end the area has not reported after its display time (the user's setting)
// and this much more has ended, as expired: one lost report never holds up the rest.
inline constexpr std::chrono::seconds kNotificationEndMargin{10};

// Main thread (the one that runs the message loop): the area's reports reach the sink there.
// Ids count up from `first_id`. `end_wait`, when given, replaces the display time and margin.
std::shared_ptr<NotificationService> make_notification_service(
    std::uint64_t first_id = 1, std::optional<std::chrono::milliseconds> end_wait = std::nullopt);

}  // namespace dornix::shell::win
