#pragma once
// Desktop notifications, for the pages only: a window system provides a NotificationService
// and the notification plugin serves the pages' "plugin:notification|" commands with it. No
// other code of the shell shows a notification.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace dornix::shell {

struct NotificationImage {
  std::vector<std::uint8_t> rgba;  // 32-bit RGBA rows, top row first, not premultiplied
  std::uint32_t width = 0, height = 0;
};

struct NotificationRequest {
  std::string app_name;  // who notifies: the product's name
  std::string title;
  std::string body;
  std::optional<NotificationImage> image;  // the page's icon, else the window icon
};

// Why a notification went away.
enum class NotificationEnd { Expired, Dismissed, Closed, Other };
std::string_view notification_end_text(NotificationEnd end);  // "expired", "dismissed", "closed", "other"

// What the desktop reports about notifications it shows, by the id show() gave. A desktop
// that reports no clicks, or no ends, simply never calls that member.
struct NotificationSink {
  std::function<void(std::uint64_t id)> clicked;
  std::function<void(std::uint64_t id, NotificationEnd end)> ended;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Everything below is called on the main thread, and calls back there, once, without
  // blocking the loop; an error carries the system's own text. None of them waits for long:
  // a desktop that does not answer makes the call fail.

  // Called once, before anything else.
  virtual void set_sink(NotificationSink sink) = 0;
  // Whether the desktop can show notifications now (a notification service is there).
  virtual void available(std::function<void(bool)> done) = 0;
  // Shows one; the id is the desktop's own for it.
  virtual void show(NotificationRequest request, std::function<void(base::Expected<std::uint64_t>)> done) = 0;
  // Takes a shown one away. An end that the desktop reports for it afterwards may still reach
  // the sink.
  virtual void close(std::uint64_t id, std::function<void(base::Expected<void>)> done) = 0;
};

}  // namespace dornix::shell
