// The notifications are balloons of one notification-area icon of the shell's, one at a time:
// the area tells the icon's window about its balloon (clicked, timed out or closed with its X,
// hidden) by the icon's number alone, which version 4 of the icon's behaviour cuts to 16 bits,
// so the notification's own id stays here and the window knows which one is on screen. The
// others wait their turn. The icon is added for each balloon and removed when it ends, and
// what the area said about a balloon before its icon went is dropped with it: a late word on
// one never reaches the next. The icon's picture, small and in the balloon, is the
// notification's.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <optional>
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
  explicit BalloonNotifications(std::uint64_t first_id) : next_id_(first_id) {}

  ~BalloonNotifications() override {
    withdraw();
    if (hwnd_) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }

  void set_sink(NotificationSink sink) override { sink_ = std::move(sink); }

  void available(std::function<void(bool)> done) override { done(FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr); }

  void show(NotificationRequest request, std::function<void(base::Expected<std::uint64_t>)> done) override {
    if (!start()) return done(base::Error{"the notifications' window could not be made"});
    const std::uint64_t id = next_id_++;
    if (shown_ || !waiting_.empty()) {
      waiting_.push_back(Waiting{id, std::move(request)});
      return done(id);
    }
    if (!present(id, request)) return done(base::Error{"no notification area on this desktop"});
    done(id);
  }

  void close(std::uint64_t id, std::function<void(base::Expected<void>)> done) override {
    if (shown_ && shown_->id == id) {
      withdraw();
      done({});
      return show_next();
    }
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.id == id; });
    if (it == waiting_.end()) return done(base::Error{"no such notification on screen"});
    waiting_.erase(it);
    done({});
  }

 private:
  struct Waiting {
    std::uint64_t id;
    NotificationRequest request;
  };
  struct Shown {
    std::uint64_t id;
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

  NOTIFYICONDATAW base_data(HICON picture) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = kNotificationIconNumber;
    data.uCallbackMessage = kNotificationCallbackMessage;
    data.hIcon = picture ? picture : LoadIconW(nullptr, IDI_APPLICATION);
    return data;
  }

  // The icon with the balloon of `id`; false when the area takes no icon.
  bool present(std::uint64_t id, const NotificationRequest& request) {
    HICON picture = nullptr;
    if (request.image) picture = make_icon(request.image->rgba, request.image->width, request.image->height);
    NOTIFYICONDATAW data = base_data(picture);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    copy_text(data.szTip, request.app_name);
    copy_text(data.szInfoTitle, request.title);
    // A balloon without text is no balloon at all.
    copy_text(data.szInfo, request.body.empty() ? std::string(" ") : request.body);
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = picture;
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
      if (picture) DestroyIcon(picture);
      return false;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    const bool version4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    shown_ = Shown{id, picture, version4};
    return true;
  }

  // Takes the icon away with its balloon, and what the area said about it meanwhile.
  void withdraw() {
    if (!shown_) return;
    const Shown gone = *shown_;
    shown_.reset();  // before the drain, which may deliver messages sent to the window
    NOTIFYICONDATAW data = base_data(gone.picture);
    Shell_NotifyIconW(NIM_DELETE, &data);
    MSG msg;
    while (PeekMessageW(&msg, hwnd_, kNotificationCallbackMessage, kNotificationCallbackMessage, PM_REMOVE)) {}
    if (gone.picture) DestroyIcon(gone.picture);
  }

  // The next one waiting, once nothing is on screen; one the area does not take has ended.
  void show_next() {
    while (!shown_ && !waiting_.empty()) {
      Waiting next = std::move(waiting_.front());
      waiting_.pop_front();
      if (!present(next.id, next.request) && sink_.ended) sink_.ended(next.id, NotificationEnd::Other);
    }
  }

  // The balloon of `id` is over: the sink hears how, and the next one comes.
  void ended(std::uint64_t id, NotificationEnd end) {
    if (!shown_ || shown_->id != id) return;  // the sink's click handler closed it
    withdraw();
    if (sink_.ended) sink_.ended(id, end);
    show_next();
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != kNotificationCallbackMessage) return DefWindowProcW(hwnd_, message, wparam, lparam);
    if (!shown_) return 0;
    // Version 4 puts the event in the low word and the icon's number in the high one; before
    // it, the number came in wParam.
    const bool ours = shown_->version4 ? HIWORD(lparam) == kNotificationIconNumber : wparam == kNotificationIconNumber;
    if (!ours) return 0;
    const UINT event = shown_->version4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
    const std::uint64_t id = shown_->id;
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
  std::uint64_t next_id_;
  std::optional<Shown> shown_;
  std::deque<Waiting> waiting_;
};

}  // namespace

std::shared_ptr<NotificationService> make_notification_service(std::uint64_t first_id) {
  return std::make_shared<BalloonNotifications>(first_id);
}

}  // namespace dornix::shell::win
