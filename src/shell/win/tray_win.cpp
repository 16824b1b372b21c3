// One notification-area icon per tray icon, each with a hidden window of its own that receives
// the icon's messages and owns its pop-up menu. The icon asks for version 4 of the icon's
// behaviour, under which the keyboard reaches it too: the menu opens on the context-menu
// message (a right click, or the menu key on the icon) always, and on the selection (a left
// click, or Enter or Space on the icon) when the icon asks for it; a shell without version 4
// sends the button releases instead, which then open it. A menu item's command number is its
// place in the menu plus one, which maps back to the item's id.
//
// An icon is wanted from its making to its closing. The notification area may not exist yet
// (a start at log-in) or may go away and come back (its host restarted): the taskbar's
// "TaskbarCreated" announcement then brings the wanted icon there.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <windowsx.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "shell/win/icon.hpp"
#include "shell/win/services.hpp"
#include "shell/win/window_class.hpp"

namespace dornix::shell::win {

namespace {

// Menu texts read '&' as the mark of a mnemonic; the items show their text as given.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : base::widen(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

class NotifyIcon final : public std::enable_shared_from_this<NotifyIcon> {
 public:
  NotifyIcon(TrayIconSpec spec, std::function<void(std::string)> on_pick)
      : spec_(std::move(spec)), on_pick_(std::move(on_pick)) {}

  ~NotifyIcon() { close(); }

  base::Expected<void> start() {
    static const bool registered = register_window_class(kTrayWindowClass, &owner_window_proc<NotifyIcon>);
    if (!registered) return base::Error{"the tray icon's window class could not be registered"};
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // The taskbar runs at the user's own level: an elevated shell hears its announcement only
    // when it lets that message in from below.
    if (taskbar_created_ != 0) ChangeWindowMessageFilter(taskbar_created_, MSGFLT_ADD);

    menu_ = CreatePopupMenu();
    if (menu_ == nullptr) return base::Error{"the tray menu could not be made"};
    UINT command = 1;
    for (const auto& item : spec_.menu) {
      const std::wstring text = menu_text(item.text);
      const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
      if (!AppendMenuW(menu_, flags, command++, text.c_str()))
        return base::Error{"the menu item `" + item.id + "` could not be made"};
    }
    if (spec_.image) icon_ = make_icon(spec_.image->rgba, spec_.image->width, spec_.image->height);

    // A hidden top-level window, not a message-only one: a pop-up menu needs an owner that
    // can take the foreground.
    const std::wstring title = base::widen(spec_.id);
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    if (hwnd_ == nullptr) return base::Error{"the tray icon's window could not be made"};
    wanted_ = true;
    add();  // without a notification area yet, the icon waits for it
    return {};
  }

  void close() {
    // Also when the add seemed to fail: a busy taskbar can time out on an add it then makes.
    if (wanted_) Shell_NotifyIconW(NIM_DELETE, data(0));
    wanted_ = false;
    if (tracking_) EndMenu();
    if (hwnd_) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
      hwnd_ = nullptr;
    }
    if (menu_) DestroyMenu(menu_);
    menu_ = nullptr;
    if (icon_) DestroyIcon(icon_);
    icon_ = nullptr;
  }

 private:
  NOTIFYICONDATAW* data(UINT flags) {
    data_ = NOTIFYICONDATAW{};
    data_.cbSize = sizeof data_;
    data_.hWnd = hwnd_;
    data_.uID = kTrayIconNumber;
    data_.uFlags = flags;
    data_.uCallbackMessage = kTrayCallbackMessage;
    data_.hIcon = icon_ ? icon_ : LoadIconW(nullptr, IDI_APPLICATION);
    const std::wstring tip = base::widen(spec_.tooltip.value_or(""));
    // The tip holds at most 127 characters; a surrogate pair is never split.
    std::size_t n = std::min<std::size_t>(tip.size(), std::size(data_.szTip) - 1);
    if (n < tip.size() && n > 0 && IS_HIGH_SURROGATE(tip[n - 1])) --n;
    tip.copy(data_.szTip, n);
    data_.szTip[n] = L'\0';
    return &data_;
  }

  // Version 4 hides the standard tip unless it is asked for.
  void add() {
    if (!Shell_NotifyIconW(NIM_ADD, data(NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | NIF_ICON))) return;
    NOTIFYICONDATAW* version = data(0);
    version->uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, version);
  }

  // At the icon's anchor; at the cursor when there is none.
  void open_menu(std::optional<POINT> anchor) {
    if (menu_ == nullptr || tracking_) return;
    auto keep = shared_from_this();  // a pick may drop the last reference to the icon
    POINT at{};
    if (anchor) {
      at = *anchor;
    } else {
      GetCursorPos(&at);
    }
    // The menu closes when the user clicks elsewhere only if its owner has the foreground.
    SetForegroundWindow(hwnd_);
    tracking_ = true;
    const UINT command = static_cast<UINT>(TrackPopupMenuEx(
        menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd_, nullptr));
    tracking_ = false;
    if (hwnd_) PostMessageW(hwnd_, WM_NULL, 0, 0);
    if (hwnd_ == nullptr || command == 0 || command > spec_.menu.size()) return;
    if (on_pick_) on_pick_(spec_.menu[command - 1].id);
  }

  // Version 4 puts the event in lParam's low word, the icon's number in its high word and the
  // anchor point in wParam; before it, wParam held the number and lParam the mouse message.
  // The number is never 0, so the two forms cannot be taken for each other.
  void on_icon_message(WPARAM wparam, LPARAM lparam) {
    const auto event = static_cast<UINT>(LOWORD(lparam));
    if (HIWORD(lparam) == kTrayIconNumber) {
      const bool select = event == NIN_SELECT || event == NIN_KEYSELECT;
      if (event == WM_CONTEXTMENU || (select && spec_.menu_on_left_click))
        open_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
    } else if (HIWORD(lparam) == 0 && wparam == kTrayIconNumber) {
      if (event == WM_RBUTTONUP || (event == WM_LBUTTONUP && spec_.menu_on_left_click)) open_menu(std::nullopt);
    }
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kTrayCallbackMessage) {
      on_icon_message(wparam, lparam);
      return 0;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      // The notification area appeared, or came back with its host: the icon goes there.
      if (wanted_) add();
      return 0;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
  }

  friend LRESULT CALLBACK owner_window_proc<NotifyIcon>(HWND, UINT, WPARAM, LPARAM);

  TrayIconSpec spec_;
  std::function<void(std::string)> on_pick_;
  HWND hwnd_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool wanted_ = false;
  bool tracking_ = false;
  NOTIFYICONDATAW data_{};
};

// The native icon hands its state to a shared owner, so that a menu still open when the icon
// goes keeps what it runs on until it has closed.
class WinTrayIcon final : public NativeTrayIcon {
 public:
  explicit WinTrayIcon(std::shared_ptr<NotifyIcon> icon) : icon_(std::move(icon)) {}
  ~WinTrayIcon() override { icon_->close(); }

 private:
  std::shared_ptr<NotifyIcon> icon_;
};

class WinTray final : public TrayDriver {
 public:
  base::Expected<std::unique_ptr<NativeTrayIcon>> create_icon(const TrayIconSpec& spec,
                                                              std::function<void(std::string)> on_pick) override {
    auto icon = std::make_shared<NotifyIcon>(spec, std::move(on_pick));
    if (auto started = icon->start(); !started) return started.failure();
    return std::unique_ptr<NativeTrayIcon>(std::make_unique<WinTrayIcon>(std::move(icon)));
  }
};

}  // namespace

std::unique_ptr<TrayDriver> make_tray_driver() { return std::make_unique<WinTray>(); }

}  // namespace dornix::shell::win
