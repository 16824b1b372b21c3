// The notification-area icon on real system calls: its menu from each message the area may
// send, the messages that open none, and a taskbar that comes after the icon was made.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "services_rig.hpp"
#include "shell/win/services.hpp"
#include "shell/win/thread_poster.hpp"
#include "taskbar_stand_in.hpp"

using namespace dornix::shell;
using namespace dornix::test;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

TrayIconSpec voice_like_spec(const std::string& id) {
  TrayIconSpec spec;
  spec.id = id;
  spec.tooltip = "Dornix";
  spec.menu = {{"voice_talk", "Talk", true, std::nullopt},
               {"voice_open", "Show window", true, std::nullopt},
               {"voice_quit", "Quit", true, std::nullopt},
               {"voice_more", "Salt & pepper", false, std::nullopt}};
  spec.menu_on_left_click = true;
  spec.image = TrayImage{std::vector<std::uint8_t>(32 * 32 * 4, 0x80), 32, 32};
  return spec;
}

HWND tray_window(const std::string& id) { return FindWindowW(win::kTrayWindowClass, base::widen(id).c_str()); }

bool icon_shown(HWND hwnd) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd;
  data.uID = win::kTrayIconNumber;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Dornix");
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

HWND open_popup_menu() {
  return wait_for(
      []() -> HWND {
        HWND menu = FindWindowW(L"#32768", nullptr);
        return menu && IsWindowVisible(menu) ? menu : nullptr;
      },
      kWait);
}

struct MenuSeen {
  std::vector<std::string> texts;
  std::vector<bool> enabled;
};

MenuSeen read_menu(HMENU menu) {
  MenuSeen seen;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    seen.texts.push_back(base::narrow(text));
    seen.enabled.push_back((GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED)) == 0);
  }
  return seen;
}

// What the notification area sends the icon's window for one user action. With version 4 of
// the icon's behaviour, wParam holds the anchor point and lParam the event with the icon's
// number above it; before it, wParam held the number and lParam the mouse message.
struct TrayMessage {
  const char* name;
  WPARAM wparam;
  LPARAM lparam;
};

TrayMessage v4(const char* name, UINT event) {
  return {name, MAKEWPARAM(40, 30), MAKELPARAM(event, win::kTrayIconNumber)};
}
TrayMessage legacy(const char* name, UINT mouse) { return {name, win::kTrayIconNumber, static_cast<LPARAM>(mouse)}; }

TEST(TrayWin, TheIconIsAddedWithItsMenuAndRemoved) {
  const std::string id = "dornix-voice-" + unique_suffix();
  auto driver = win::make_tray_driver();
  std::vector<std::string> picks;
  auto made = driver->create_icon(voice_like_spec(id), [&](std::string item) { picks.push_back(std::move(item)); });
  ASSERT_TRUE(made) << made.error();
  HWND hwnd = tray_window(id);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(icon_shown(hwnd));

  // A click of either button over the icon opens the menu, and so does the keyboard (the menu
  // key, Enter or Space on the icon); a pick names the item's id.
  struct Case {
    TrayMessage message;
    std::size_t item;
    std::string id;
  };
  const std::vector<Case> cases = {
      {v4("right click or the menu key", WM_CONTEXTMENU), 0, "voice_talk"},
      {v4("left click", NIN_SELECT), 1, "voice_open"},
      {v4("Enter or Space", NIN_KEYSELECT), 2, "voice_quit"},
      {legacy("right button, before version 4", WM_RBUTTONUP), 0, "voice_talk"},
      {legacy("left button, before version 4", WM_LBUTTONUP), 1, "voice_open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.name);
    picks.clear();
    MenuSeen seen;
    std::atomic<bool> found{false};
    std::thread driver([&] {
      HWND menu_window = open_popup_menu();
      if (!menu_window) return;
      auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
      seen = read_menu(menu);
      found = true;
      for (std::size_t i = 0; i <= c.item; ++i) PostMessageW(menu_window, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageW(menu_window, WM_KEYDOWN, VK_RETURN, 0);
    });
    PostMessageW(hwnd, win::kTrayCallbackMessage, c.message.wparam, c.message.lparam);
    const bool picked = iterate_until([&] { return !picks.empty(); }, kWait);
    driver.join();
    ASSERT_TRUE(found) << "no menu opened";
    ASSERT_TRUE(picked);
    EXPECT_EQ(picks, std::vector<std::string>{c.id});
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Talk", "Show window", "Quit", "Salt && pepper"}));
    EXPECT_EQ(seen.enabled, (std::vector<bool>{true, true, true, false}));
  }

  made->reset();
  EXPECT_EQ(tray_window(id), nullptr);
  EXPECT_FALSE(icon_shown(hwnd));
}

// Messages that open no menu: a left click on an icon whose menu is for the right button only,
// and, with version 4, the button releases themselves (the selection or the context-menu
// message that follows them opens it, once).
TEST(TrayWin, MessagesThatOpenNoMenu) {
  struct Case {
    bool menu_on_left_click;
    TrayMessage message;
  };
  const std::vector<Case> cases = {
      {false, v4("left click", NIN_SELECT)},
      {false, v4("Enter or Space", NIN_KEYSELECT)},
      {false, legacy("left button, before version 4", WM_LBUTTONUP)},
      {true, v4("left button released", WM_LBUTTONUP)},
      {true, v4("right button released", WM_RBUTTONUP)},
      {true, v4("the pointer moves", WM_MOUSEMOVE)},
      {true, {"another icon's number", MAKEWPARAM(40, 30), MAKELPARAM(WM_CONTEXTMENU, win::kTrayIconNumber + 1)}},
  };
  auto marker = win::ThreadPoster::create();
  ASSERT_TRUE(marker);
  auto driver = win::make_tray_driver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.name);
    const std::string id = "dornix-no-menu-" + unique_suffix();
    auto spec = voice_like_spec(id);
    spec.menu_on_left_click = c.menu_on_left_click;
    auto made = driver->create_icon(spec, [](std::string) {});
    ASSERT_TRUE(made) << made.error();
    HWND hwnd = tray_window(id);
    ASSERT_NE(hwnd, nullptr);
    // The menu's own loop serves posted messages too: the marker arrives whether it opened or not.
    PostMessageW(hwnd, win::kTrayCallbackMessage, c.message.wparam, c.message.lparam);
    bool reached = false;
    ASSERT_TRUE(marker->post([&] { reached = true; }));
    ASSERT_TRUE(iterate_until([&] { return reached; }, kWait));
    HWND menu = FindWindowW(L"#32768", nullptr);
    const bool open = menu && IsWindowVisible(menu);
    if (open) EndMenu();
    EXPECT_FALSE(open);
  }
}

// An icon made before the taskbar exists (a start at log-in) stays wanted, and the taskbar's
// "TaskbarCreated" announcement brings it there, asked for version 4 of the icon's behaviour.
// The announcement is let in from below, so that it reaches an elevated shell too (wine keeps
// no such filter: the call is what is looked at).
TEST(TrayWin, AnIconMadeBeforeTheTaskbarComesWithIt) {
  MessageFilterCalls filter;
  ASSERT_TRUE(filter.active());
  Taskbar taskbar;
  ASSERT_NE(taskbar.hwnd, nullptr);
  ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", nullptr), taskbar.hwnd) << "the stand-in is not the taskbar found";
  const std::string id = "dornix-early-" + unique_suffix();
  auto driver = win::make_tray_driver();
  auto made = driver->create_icon(voice_like_spec(id), [](std::string) {});
  ASSERT_TRUE(made) << made.error();
  HWND hwnd = tray_window(id);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(MessageFilterCalls::seen,
            (std::vector<std::pair<UINT, DWORD>>{{RegisterWindowMessageW(L"TaskbarCreated"), MSGFLT_ADD}}));
  ASSERT_FALSE(Taskbar::calls.empty());
  EXPECT_EQ(Taskbar::calls.front().message, static_cast<DWORD>(NIM_ADD));
  EXPECT_TRUE(Taskbar::accepted().empty());

  Taskbar::started = true;
  PostMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(iterate_until([] { return Taskbar::accepted().size() >= 2; }, kWait));
  EXPECT_EQ(Taskbar::accepted(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
  for (const auto& c : Taskbar::calls) {
    ASSERT_GE(c.data.size(), 12u);
    std::uint32_t window = 0, number = 0;
    std::memcpy(&window, c.data.data(), 4);
    std::memcpy(&number, c.data.data() + 4, 4);
    EXPECT_EQ(window, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd)));
    EXPECT_EQ(number, win::kTrayIconNumber);
    if (c.message == NIM_SETVERSION) EXPECT_EQ(version_in(c.data), static_cast<UINT>(NOTIFYICON_VERSION_4));
    if (c.message == NIM_ADD) {
      std::uint32_t flags = 0;
      std::memcpy(&flags, c.data.data() + 8, 4);
      // Version 4 shows the standard tip only when asked to.
      EXPECT_EQ(flags & (NIF_TIP | NIF_SHOWTIP), static_cast<std::uint32_t>(NIF_TIP | NIF_SHOWTIP));
    }
  }

  made->reset();
  EXPECT_EQ(Taskbar::accepted().back(), static_cast<DWORD>(NIM_DELETE));
}

}  // namespace
