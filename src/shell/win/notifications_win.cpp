// The notifications are balloons of one notification-area icon of the shell's, one at a time:
// the area tells the icon's window about its balloon (clicked, timed out or closed with its X,
// hidden) by the icon's number alone, which version 4 of the icon's behaviour cuts to 16 bits,
// so the notification's own id stays here and the window knows which one is on screen. The
// others wait their turn. The icon is added for each balloon and removed when it ends, and
// what the area said about a balloon before its icon went is dropped with it: a late word on
// one never reaches the next. The icon's picture, small and in the balloon, is the
// notification's.
//
// A balloon can end unreported: the taskbar restarts (its new area has neither the icon nor
// the balloon) or the area never reports ends. The window is a hidden top-level one, which
// the taskbar's "TaskbarCreated" announcement reaches (a message-only one it does not): the
// balloon on screen has ended then, and the next comes on a new icon. A balloon still
// unreported well past its display time has ended too.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <chrono>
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
  BalloonNotifications(std::uint64_t first_id, std::optional<std::chrono::milliseconds> end_wait)
      : next_id_(first_id), end_wait_(end_wait) {}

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
    UINT_PTR timer = 0;  // its own: a late tick of an earlier one's is told apart
  };

  bool start() {
    if (hwnd_) return true;
    static const bool registered =
        register_window_class(kNotificationWindowClass, &owner_window_proc<BalloonNotifications>);
    if (!registered) return false;
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // The taskbar runs at the user's own level: an elevated shell hears its announcement only
    // when it lets that message in from below.
    if (taskbar_created_ != 0) ChangeWindowMessageFilter(taskbar_created_, MSGFLT_ADD);
    // Never shown, so it takes no foreground; a tool window, so no taskbar button either.
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kNotificationWindowClass, L"Dornix notifications", WS_POPUP, 0, 0, 0, 0,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
    return hwnd_ != nullptr;
  }

  // How long the area may leave a balloon's end unreported.
  std::chrono::milliseconds end_wait() const {
    if (end_wait_) return *end_wait_;
    ULONG seconds = 0;
    if (!SystemParametersInfoW(SPI_GETMESSAGEDURATION, 0, &seconds, 0) || seconds == 0) seconds = 5;
    return std::chrono::seconds(seconds) + kNotificationEndMargin;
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
    const UINT_PTR timer = next_timer_++;
    const long long wait = std::clamp<long long>(end_wait().count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    SetTimer(hwnd_, timer, static_cast<UINT>(wait), nullptr);
    shown_ = Shown{id, picture, version4, timer};
    return true;
  }

  // Takes the icon away with its balloon, and what the area said about it meanwhile.
  void withdraw() {
    if (!shown_) return;
    const Shown gone = *shown_;
    shown_.reset();  // before the drain, which may deliver messages sent to the window
    KillTimer(hwnd_, gone.timer);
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
    if (message == WM_TIMER) {
      if (shown_ && wparam == shown_->timer) ended(shown_->id, NotificationEnd::Expired);
      return 0;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      if (shown_) ended(shown_->id, NotificationEnd::Other);
      return 0;
    }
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
  UINT taskbar_created_ = 0;
  std::uint64_t next_id_;
  std::optional<std::chrono::milliseconds> end_wait_;
  UINT_PTR next_timer_ = 1;
  std::optional<Shown> shown_;
  std::deque<Waiting> waiting_;
};

}  // namespace

std::shared_ptr<NotificationService> make_notification_service(std::uint64_t first_id,
                                                               std::optional<std::chrono::milliseconds> end_wait) {
  return std::make_shared<BalloonNotifications>(first_id, end_wait);
}

}  // namespace dornix::shell::win
