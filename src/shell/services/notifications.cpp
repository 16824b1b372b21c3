/*
 * Gives each reason for a notification's end a lower-case word, with "other" also covering a value
 * outside the enumerators.
 */
#include "shell/services/notifications.hpp"

namespace dornix::shell {

std::string_view notification_end_text(NotificationEnd end) {
  switch (end) {
    case NotificationEnd::Expired:
      return "expired";
    case NotificationEnd::Dismissed:
      return "dismissed";
    case NotificationEnd::Closed:
      return "closed";
    case NotificationEnd::Other:
      return "other";
  }
  return "other";
}

}  // namespace dornix::shell
