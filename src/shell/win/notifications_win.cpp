// Each notification is a balloon of a notification-area icon of its own, added when it is shown
// and removed when it ends: the area shows balloons one after the other and tells each icon's
// window about its own (shown, clicked, timed out or closed with its X, hidden). The icon's
// picture, small and in the balloon, is the notification's.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/utf8.hpp"
#include "shell/win/icon.hpp"
#include "shell/win/notifications.hpp"
#include "shell/win/window_class.hpp"

namespace dornix::shell::win {

namespace {

// At most `room - 1` characters of `text`, never half a surrogate pair.
template <std::size_t N>
void copy_text(wchar_t (&into)[N], const std::string& text) {
  const std::wstring wide = base::widen(text);
  std::size_t n = std::min<std::size_t>(wide.size(), N - 1);
  if (n < wide.size() && n > 0 && IS_HIGH_SURROGATE(wide[n - 1])) --n;
  wide.copy(into, n);
  into[n] = L'\0';
}

class BalloonNotifications final : public NotificationService {
 public:
  ~BalloonNotifications() override {
    for (auto& [id, icon] : icons_) remove(id, icon);
    icons_.clear();
    if (hwnd_) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }

  void set_sink(NotificationSink sink) override { sink_ = std::move(sink); }

  void available(std::function<void(bool)> done) override { done(FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr); }

  void show(NotificationRequest request, std::function<void(base::Expected<std::uint64_t>)> done) override {
    if (!start()) return done(base::Error{"the notifications' window could not be made"});
    const UINT id = next_id_++;
    Icon icon;
    if (request.image) icon.picture = make_icon(request.image->rgba, request.image->width, request.image->height);
    NOTIFYICONDATAW data = base_data(id, icon);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    copy_text(data.szTip, request.app_name);
    copy_text(data.szInfoTitle, request.title);
    // A balloon without text is no balloon at all.
    copy_text(data.szInfo, request.body.empty() ? std::string(" ") : request.body);
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = icon.picture;
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
      if (icon.picture) DestroyIcon(icon.picture);
      return done(base::Error{"no notification area on this desktop"});
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    icon.version4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    icons_.emplace(id, icon);
    done(std::uint64_t{id});
  }

  void close(std::uint64_t id, std::function<void(base::Expected<void>)> done) override {
    auto it = icons_.find(static_cast<UINT>(id));
    if (it == icons_.end()) return done(base::Error{"no such notification on screen"});
    remove(it->first, it->second);
    icons_.erase(it);
    done({});
  }

 private:
  struct Icon {
    HICON picture = nullptr;
    bool version4 = false;
  };

  bool start() {
    if (hwnd_) return true;
    static const bool registered =
        register_window_class(kNotificationWindowClass, &owner_window_proc<BalloonNotifications>);
    if (!registered) return false;
    // Message-only: it shows nothing and takes no foreground; it only hears the area.
    hwnd_ = CreateWindowExW(0, kNotificationWindowClass, L"Dornix notifications", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), this);
    return hwnd_ != nullptr;
  }

  NOTIFYICONDATAW base_data(UINT id, const Icon& icon) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = id;
    data.uCallbackMessage = kNotificationCallbackMessage;
    data.hIcon = icon.picture ? icon.picture : LoadIconW(nullptr, IDI_APPLICATION);
    return data;
  }

  void remove(UINT id, const Icon& icon) {
    NOTIFYICONDATAW data = base_data(id, icon);
    Shell_NotifyIconW(NIM_DELETE, &data);
    if (icon.picture) DestroyIcon(icon.picture);
  }

  // The balloon of `id` is over: its icon goes, and the sink hears how it ended.
  void ended(UINT id, NotificationEnd end) {
    auto it = icons_.find(id);
    if (it == icons_.end()) return;
    remove(it->first, it->second);
    icons_.erase(it);
    if (sink_.ended) sink_.ended(id, end);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != kNotificationCallbackMessage) return DefWindowProcW(hwnd_, message, wparam, lparam);
    // Version 4 puts the event in the low word and the icon in the high one; before it, the
    // icon came in wParam.
    UINT id = HIWORD(lparam), event = LOWORD(lparam);
    auto it = icons_.find(id);
    if (it == icons_.end() || !it->second.version4) {
      id = static_cast<UINT>(wparam);
      event = static_cast<UINT>(lparam);
      it = icons_.find(id);
      if (it == icons_.end()) return 0;
    }
    switch (event) {
      case NIN_BALLOONUSERCLICK:
        if (sink_.clicked) sink_.clicked(id);
        ended(id, NotificationEnd::Dismissed);
        break;
      case NIN_BALLOONTIMEOUT:  // its time is up, or the user closed it with its X
        ended(id, NotificationEnd::Expired);
        break;
      case NIN_BALLOONHIDE:
        ended(id, NotificationEnd::Other);
        break;
      default:
        break;
    }
    return 0;
  }

  friend LRESULT CALLBACK owner_window_proc<BalloonNotifications>(HWND, UINT, WPARAM, LPARAM);

  NotificationSink sink_;
  HWND hwnd_ = nullptr;
  UINT next_id_ = 1;
  std::map<UINT, Icon> icons_;
};

}  // namespace

std::shared_ptr<NotificationService> make_notification_service() { return std::make_shared<BalloonNotifications>(); }

}  // namespace dornix::shell::win
