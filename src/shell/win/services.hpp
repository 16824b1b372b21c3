#pragma once
// The Win32 desktop services behind the platform-neutral interfaces of shell/services: global
// shortcuts through a low-level keyboard hook, the notification-area icon, task dialogs and
// the common item dialogs, and the URL opener.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/services/dialogs.hpp"
#include "shell/services/global_shortcuts.hpp"
#include "shell/services/open_url.hpp"
#include "shell/services/tray.hpp"

namespace dornix::shell::win {

// Main thread (the one that runs the message loop): key-downs and key-ups reach the sink there.
// A combination ungrabbed while its key is down reaches the sink no more, and the window in
// front still gets neither that key's release nor its Alt or Win alone.
std::unique_ptr<ShortcutDriver> make_shortcut_driver();

// The set-1 scan code of the physical key with this W3C code value, 0xE000 added for the
// extended keys, as a low-level keyboard hook sees it whatever the layout.
std::optional<std::uint32_t> scan_code(std::string_view w3c_code);

std::unique_ptr<TrayDriver> make_tray_driver();
// The icon's window: class kTrayWindowClass, titled with the icon's id; the notification
// area reports the user's actions on the icon to it with kTrayCallbackMessage. The icon asks
// for version 4 of the icon's behaviour: the event (WM_CONTEXTMENU, NIN_SELECT, NIN_KEYSELECT,
// the mouse messages) in lParam's low word, the icon's number (kTrayIconNumber) in its high
// word, the anchor point in wParam. A shell without version 4 sends the number in wParam and
// the mouse message in lParam. An icon made while there is no notification area is added when
// the taskbar announces itself ("TaskbarCreated").
inline constexpr const wchar_t* kTrayWindowClass = L"DornixTrayIcon";
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 50;  // WM_APP + 50
inline constexpr unsigned kTrayIconNumber = 1;

std::shared_ptr<DialogService> make_dialog_service();

std::shared_ptr<UrlOpenerService> make_url_opener();

}  // namespace dornix::shell::win
