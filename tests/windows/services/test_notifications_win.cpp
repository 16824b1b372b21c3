// The pages' notifications on real system calls: balloons of the shell's one notification-area
// icon, in turn, each click and end reaching the notification it is about, and the turn going
// on when an end is never reported.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "services_rig.hpp"
#include "shell/win/notifications.hpp"
#include "taskbar_stand_in.hpp"

using namespace std::chrono_literals;
using namespace dornix::shell;
using namespace dornix::test;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

HWND notification_window() { return FindWindowW(win::kNotificationWindowClass, nullptr); }

bool notification_icon_there(HWND hwnd, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd;
  data.uID = id;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Dornix");
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// The visible balloon tooltips of the notification area, by their text.
std::vector<std::wstring> balloon_texts() {
  std::vector<std::wstring> out;
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        if (lstrcmpiW(cls, L"tooltips_class32") != 0 || !IsWindowVisible(hwnd)) return TRUE;
        wchar_t text[512] = {};
        SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
        reinterpret_cast<std::vector<std::wstring>*>(data)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

struct NotificationRig {
  std::shared_ptr<NotificationService> service;
  std::vector<std::uint64_t> clicked;
  std::vector<std::pair<std::uint64_t, NotificationEnd>> ended;
  // By default the area's own reports end each one: the wait for an unreported end is far off.
  explicit NotificationRig(std::uint64_t first_id = 1, std::chrono::milliseconds end_wait = 10min)
      : service(win::make_notification_service(first_id, end_wait)) {
    service->set_sink({[this](std::uint64_t id) { clicked.push_back(id); },
                       [this](std::uint64_t id, NotificationEnd end) { ended.emplace_back(id, end); }});
  }
  std::uint64_t show(const std::string& title, const std::string& body) {
    NotificationRequest request{"Dornix", title, body,
                                NotificationImage{std::vector<std::uint8_t>(16 * 16 * 4, 0xC0), 16, 16}};
    std::optional<base::Expected<std::uint64_t>> id;
    service->show(request, [&](base::Expected<std::uint64_t> got) { id = std::move(got); });
    EXPECT_TRUE(id) << "show waited";
    if (!id || !*id) {
      ADD_FAILURE() << (id ? id->error() : "no answer");
      return 0;
    }
    return **id;
  }
  base::Expected<void> close(std::uint64_t id) {
    std::optional<base::Expected<void>> closed;
    service->close(id, [&](base::Expected<void> done) { closed = std::move(done); });
    EXPECT_TRUE(closed) << "close waited";
    return closed ? *closed : base::Expected<void>{base::Error{"no answer"}};
  }
};

// What the area sends the icon's window about its balloon, under version 4: the event in the
// low word, the icon's number in the high one.
void area_says(HWND hwnd, UINT event) {
  PostMessageW(hwnd, win::kNotificationCallbackMessage, 0, MAKELPARAM(event, win::kNotificationIconNumber));
}

bool balloon_says(const std::string& body) {
  const auto texts = balloon_texts();
  return std::find(texts.begin(), texts.end(), base::widen(body)) != texts.end();
}

TEST(NotificationsWin, ABalloonShowsTheNotificationUntilItEnds) {
  NotificationRig rig;
  std::optional<bool> available;
  rig.service->available([&](bool on) { available = on; });
  ASSERT_TRUE(available);
  ASSERT_TRUE(*available) << "no notification area";

  const std::string body = "12 agents done " + unique_suffix();
  const std::uint64_t id = rig.show("Build finished", body);
  ASSERT_NE(id, 0u);
  HWND hwnd = notification_window();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(notification_icon_there(hwnd, win::kNotificationIconNumber));
  EXPECT_TRUE(iterate_until([&] { return balloon_says(body); }, kWait))
      << "no balloon says it; balloons: " << balloon_texts().size();

  // The area's word on it: a click, then its end; the icon goes with it.
  area_says(hwnd, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(iterate_until([&] { return !rig.ended.empty(); }, kWait));
  EXPECT_EQ(rig.clicked, std::vector<std::uint64_t>{id});
  EXPECT_EQ(rig.ended, (std::vector<std::pair<std::uint64_t, NotificationEnd>>{{id, NotificationEnd::Dismissed}}));
  EXPECT_FALSE(notification_icon_there(hwnd, win::kNotificationIconNumber));

  // Its time up, or closed with its X.
  const std::uint64_t second = rig.show("Second", "");
  area_says(hwnd, NIN_BALLOONTIMEOUT);
  ASSERT_TRUE(iterate_until([&] { return rig.ended.size() == 2; }, kWait));
  EXPECT_EQ(rig.ended.back(), (std::pair<std::uint64_t, NotificationEnd>{second, NotificationEnd::Expired}));

  // Taken away by the page: the icon goes, and no end is reported for it.
  const std::uint64_t third = rig.show("Third", "x");
  EXPECT_NE(third, second);
  auto closed = rig.close(third);
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_FALSE(notification_icon_there(hwnd, win::kNotificationIconNumber));
  EXPECT_FALSE(rig.close(third));
  iterate_until([] { return false; }, 200ms);
  EXPECT_EQ(rig.ended.size(), 2u);
  EXPECT_EQ(rig.clicked.size(), 1u);
}

// However many came before (ids past 16 and 32 bits), the notifications share the shell's one
// icon and come on screen in turn, and each click and end reaches the one it is about: the one
// on screen, never one waiting, nor one taken away, nor the next after a late word on it.
TEST(NotificationsWin, OneIconShowsThemInTurnAndEachEndReachesItsOwn) {
  {
    const std::uint64_t first = 65'534;
    NotificationRig rig(first);
    const std::string tag = " " + std::to_string(first) + " " + unique_suffix();
    std::vector<std::uint64_t> ids;
    for (const char* title : {"one", "two", "three", "four", "five"}) ids.push_back(rig.show(title, title + tag));
    ASSERT_EQ(ids, (std::vector<std::uint64_t>{first, first + 1, first + 2, first + 3, first + 4}));
    HWND hwnd = notification_window();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(notification_icon_there(hwnd, win::kNotificationIconNumber));
    EXPECT_FALSE(notification_icon_there(hwnd, static_cast<UINT>(ids[1]))) << "an icon of its own";
    EXPECT_TRUE(iterate_until([&] { return balloon_says("one" + tag); }, kWait));
    EXPECT_FALSE(balloon_says("two" + tag)) << "the second is on screen before its turn";

    // One waiting is taken away: it never comes.
    EXPECT_TRUE(rig.close(ids[2]));
    EXPECT_FALSE(rig.close(ids[2]));

    area_says(hwnd, NIN_BALLOONUSERCLICK);
    ASSERT_TRUE(iterate_until([&] { return rig.ended.size() == 1; }, kWait));
    EXPECT_TRUE(iterate_until([&] { return balloon_says("two" + tag); }, kWait));
    area_says(hwnd, NIN_BALLOONTIMEOUT);
    ASSERT_TRUE(iterate_until([&] { return rig.ended.size() == 2; }, kWait));
    EXPECT_TRUE(iterate_until([&] { return balloon_says("four" + tag); }, kWait));

    // The page takes the one on screen away while the area's word on it is on its way.
    area_says(hwnd, NIN_BALLOONHIDE);
    EXPECT_TRUE(rig.close(ids[3]));
    EXPECT_TRUE(iterate_until([&] { return balloon_says("five" + tag); }, kWait));
    iterate_until([] { return false; }, 200ms);
    area_says(hwnd, NIN_BALLOONHIDE);
    ASSERT_TRUE(iterate_until([&] { return rig.ended.size() == 3; }, kWait));
    iterate_until([] { return false; }, 200ms);

    EXPECT_EQ(rig.clicked, std::vector<std::uint64_t>{ids[0]});
    EXPECT_EQ(rig.ended, (std::vector<std::pair<std::uint64_t, NotificationEnd>>{{ids[0], NotificationEnd::Dismissed},
                                                                                 {ids[1], NotificationEnd::Expired},
                                                                                 {ids[4], NotificationEnd::Other}}));
    EXPECT_FALSE(notification_icon_there(hwnd, win::kNotificationIconNumber));
  }
  // Past 32 bits the ids still tell them apart.
  NotificationRig rig(0xFFFF'FFFF);
  const std::uint64_t last32 = rig.show("one", "x"), next = rig.show("two", "y");
  EXPECT_EQ(last32, 0xFFFF'FFFFu);
  EXPECT_EQ(next, 0x1'0000'0000u);
  EXPECT_TRUE(rig.close(next));
  area_says(notification_window(), NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(iterate_until([&] { return !rig.ended.empty(); }, kWait));
  iterate_until([] { return false; }, 200ms);
  EXPECT_EQ(rig.clicked, std::vector<std::uint64_t>{last32});
  EXPECT_EQ(rig.ended, (std::vector<std::pair<std::uint64_t, NotificationEnd>>{{last32, NotificationEnd::Dismissed}}));
}

// The taskbar restarts while one is on screen: its new area has neither the icon nor the
// balloon, and nothing will report that one's end. Its announcement, sent to every top-level
// window and let in from below for an elevated shell, ends it, and the next comes on a new icon.
TEST(NotificationsWin, ATaskbarRestartedWhileOneShowsEndsItAndTheNextComes) {
  MessageFilterCalls filter;
  ASSERT_TRUE(filter.active());
  std::optional<Taskbar> taskbar;
  taskbar.emplace();
  ASSERT_NE(taskbar->hwnd, nullptr);
  ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", nullptr), taskbar->hwnd) << "the stand-in is not the taskbar found";
  Taskbar::started = true;

  NotificationRig rig;
  const std::string tag = " " + unique_suffix();
  const std::uint64_t first = rig.show("one", "one" + tag), second = rig.show("two", "two" + tag);
  ASSERT_EQ(Taskbar::accepted(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
  EXPECT_EQ(balloon_text_in(Taskbar::calls.front().data), base::widen("one" + tag));
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  const auto& let_in = MessageFilterCalls::seen;
  EXPECT_NE(std::find(let_in.begin(), let_in.end(), std::pair<UINT, DWORD>{taskbar_created, MSGFLT_ADD}), let_in.end())
      << "the announcement is not let in from below";

  taskbar.reset();
  taskbar.emplace();
  ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", nullptr), taskbar->hwnd);
  Taskbar::started = true;
  PostMessageW(HWND_BROADCAST, taskbar_created, 0, 0);
  ASSERT_TRUE(iterate_until([&] { return !rig.ended.empty(); }, kWait)) << "the one on screen never ended";
  EXPECT_EQ(rig.ended, (std::vector<std::pair<std::uint64_t, NotificationEnd>>{{first, NotificationEnd::Other}}));
  std::vector<std::wstring> added;
  for (const auto& c : Taskbar::calls)
    if (c.message == NIM_ADD) added.push_back(balloon_text_in(c.data));
  EXPECT_EQ(added, std::vector<std::wstring>{base::widen("two" + tag)});

  EXPECT_TRUE(rig.close(second));
  EXPECT_EQ(Taskbar::calls.back().message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(rig.clicked.size(), 0u);
}

// Wine's area never reports a balloon's end, nor may a desktop that loses the report: each one
// ends when its time is up, as expired, and the next comes on screen.
TEST(NotificationsWin, BalloonsWhoseEndIsNeverReportedEndInTurnWhenTheirTimeIsUp) {
  NotificationRig rig(1, 300ms);
  const std::string tag = " " + unique_suffix();
  std::vector<std::uint64_t> ids;
  for (const char* title : {"one", "two", "three"}) ids.push_back(rig.show(title, title + tag));
  ASSERT_TRUE(iterate_until([&] { return rig.ended.size() == 3; }, kWait)) << rig.ended.size() << " ended";
  // One the area did not take would have ended as "other" at once.
  EXPECT_EQ(rig.ended, (std::vector<std::pair<std::uint64_t, NotificationEnd>>{{ids[0], NotificationEnd::Expired},
                                                                               {ids[1], NotificationEnd::Expired},
                                                                               {ids[2], NotificationEnd::Expired}}));
  EXPECT_FALSE(notification_icon_there(notification_window(), win::kNotificationIconNumber));
}

}  // namespace
