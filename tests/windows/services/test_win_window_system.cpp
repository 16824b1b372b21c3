// The Win32 window system on real system calls: the order of its tasks across modal loops,
// its DPI handling (the awareness it declares and a DPI change), the cursor and the
// click-through of its windows.
#include <windows.h>
// After windows.h, which it needs.
#include <shellscalingapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "import_patch.hpp"
#include "services_rig.hpp"
#include "shell/core/window_system.hpp"
#include "shell/win/win_window_system.hpp"

using namespace std::chrono_literals;
using namespace dornix::shell;
using namespace dornix::test;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

// Runs `body` as the loop's first task, on the thread where the window system's members belong,
// and ends the loop after it; the windows it makes are gone by then.
void on_the_loop(WindowSystem& window_system, const std::function<void()>& body) {
  window_system.run([&] {
    body();
    window_system.quit(0);
  });
}

// A task that enters a modal loop (here a message box) lets that loop serve the main thread's
// work meanwhile: the tasks posted before and after it still run once each, in the order
// posted. What ends the loop is either D, posted by A, or B, posted before the loop began and
// so waiting on no new post to wake it.
TEST(WindowSystemWin, TasksRunOnceInTheOrderPostedAcrossNestedLoops) {
  struct Case {
    const char* what;
    char closer;
    std::string expected;  // 'a': A goes on after its box
  };
  const Case cases[] = {
      {"a task posted by the one in the loop ends it", 'D', "ABCDa"},
      {"a task posted before the loop ends it", 'B', "ABCa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto window_system = win::make_win_window_system();
    const std::wstring title = L"Dornix modal " + base::widen(unique_suffix());
    const auto close_box = [&] {
      if (HWND box = FindWindowW(L"#32770", title.c_str())) PostMessageW(box, WM_COMMAND, IDOK, 0);
    };
    std::string ran;
    window_system->post([&] {
      ran += 'A';
      if (c.closer == 'D')
        window_system->post([&] {
          ran += 'D';
          close_box();
        });
      MessageBoxW(nullptr, L"A task's own modal loop", title.c_str(), MB_OK);
      ran += 'a';
      window_system->quit(0);
    });
    window_system->post([&] {
      ran += 'B';
      if (c.closer == 'B') close_box();
    });
    window_system->post([&] { ran += 'C'; });
    // Should no task close the box, it is closed after the wait, and the order shows the fault.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      if (!wait_until([&] { return ended.load(); }, kWait)) close_box();
    });
    EXPECT_EQ(window_system->run(nullptr), 0);
    ended = true;
    watchdog.join();
    // The loop ends as soon as the quit is asked for, before its WM_QUIT comes out of the
    // thread's queue: taken here, so that it does not end the next case's box.
    MSG quit;
    PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    EXPECT_EQ(ran, c.expected);
  }
}

// ---- DPI ---------------------------------------------------------------------------------------

// The window system makes the process per-monitor DPI aware (version 2), answers scale factors
// from the window's and the monitor's own DPI, and follows a DPI change: the window takes the
// rectangle the system suggests and reports the new scale from then on. Wine's displays all
// have 96 DPI, so the change is the message the system sends on a move to a 144-DPI monitor.
TEST(WindowSystemWin, WindowsArePerMonitorDpiAwareAndFollowADpiChange) {
  auto window_system = win::make_win_window_system();
  on_the_loop(*window_system, [&] {
    NativeWindowConfig config;
    config.spec.label = "dpi";
    config.spec.title = "Dornix dpi " + unique_suffix();
    config.spec.x = 120;
    config.spec.y = 140;
    config.spec.width = 200;
    config.spec.height = 100;
    int moved = 0, resized = 0;
    NativeWindowEvents events;
    events.on_moved = [&] { ++moved; };
    events.on_resized = [&] { ++resized; };
    auto window = window_system->create_window(config, std::move(events)).value();
    ASSERT_TRUE(window);
    HWND hwnd = FindWindowW(L"DornixWindow", base::widen(config.spec.title).c_str());
    ASSERT_NE(hwnd, nullptr);

    // Wine makes every process per-monitor aware (version 1) and knows no version 2.
    const DPI_AWARENESS_CONTEXT awareness = GetWindowDpiAwarenessContext(hwnd);
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(awareness), DPI_AWARENESS_PER_MONITOR_AWARE);
    if (IsValidDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
      EXPECT_TRUE(AreDpiAwarenessContextsEqual(awareness, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
    const UINT dpi = GetDpiForWindow(hwnd);
    ASSERT_GT(dpi, 0u);
    EXPECT_DOUBLE_EQ(window->scale_factor(), dpi / 96.0);
    EXPECT_EQ(window->inner_size(), (PhysicalSize{static_cast<std::uint32_t>(std::lround(200 * dpi / 96.0)),
                                                  static_cast<std::uint32_t>(std::lround(100 * dpi / 96.0))}));
    HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
    UINT mx = 0, my = 0;
    ASSERT_EQ(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &mx, &my), S_OK);
    auto current = window->current_monitor();
    ASSERT_TRUE(current);
    EXPECT_DOUBLE_EQ(current->scale_factor, mx / 96.0);

    RECT suggested{300, 260, 300 + 310, 260 + 170};
    moved = resized = 0;
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT now{};
    GetWindowRect(hwnd, &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.top, suggested.top);
    EXPECT_EQ(now.right, suggested.right);
    EXPECT_EQ(now.bottom, suggested.bottom);
    EXPECT_DOUBLE_EQ(window->scale_factor(), 1.5);
    EXPECT_GT(moved, 0);
    EXPECT_GT(resized, 0);
  });
}

// Not in the manifest: the first window system a process makes declares it per-monitor DPI aware,
// version 2, before the process has any window. Wine makes every process aware from the start
// (version 1; it knows no version 2), so what a fresh process shows is the call itself.
TEST(WindowSystemWin, TheFirstWindowSystemDeclaresPerMonitorAwarenessBeforeAnyWindow) {
  std::wstring command = L"\"" + exe_path() + L"\" --declare-dpi";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  EXPECT_EQ(code, 0u) << "2: no awareness declared, 3: another one, 4: after a window, 5: not watched";
}

// ---- the cursor and click-through ----------------------------------------------------------

TEST(WindowSystemWin, CursorAndClickThrough) {
  auto window_system = win::make_win_window_system();
  on_the_loop(*window_system, [&] {
    NativeWindowConfig config;
    config.spec.label = "mascot";
    config.spec.title = "Dornix mascot " + unique_suffix();
    config.spec.decorations = false;
    config.spec.always_on_top = true;
    config.spec.x = 200;
    config.spec.y = 200;
    config.spec.width = 160;
    config.spec.height = 120;
    auto window = window_system->create_window(config, NativeWindowEvents{}).value();
    ASSERT_TRUE(window);
    HWND hwnd = FindWindowW(L"DornixWindow", base::widen(config.spec.title).c_str());
    ASSERT_NE(hwnd, nullptr);
    iterate_until([] { return false; }, 300ms);  // let the window reach the screen

    ASSERT_TRUE(SetCursorPos(231, 247));
    auto cursor = window_system->cursor_position();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, (PhysicalPosition{231, 247}));

    RECT r{};
    GetWindowRect(hwnd, &r);
    const POINT middle{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    const LONG_PTR both = WS_EX_TRANSPARENT | WS_EX_LAYERED;
    EXPECT_EQ(WindowFromPoint(middle), hwnd);
    for (int round = 0; round < 2; ++round) {
      window->set_ignore_cursor_events(true);
      EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & both, both);
      EXPECT_NE(WindowFromPoint(middle), hwnd) << "the pointer still hits the window";
      window->set_ignore_cursor_events(false);
      EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TRANSPARENT, 0);
      EXPECT_EQ(WindowFromPoint(middle), hwnd);
    }
  });
}

}  // namespace

// What the "--declare-dpi" helper sees: the window system's look-up of the declaring call is
// handed a stand-in that notes the awareness asked for, and whether the process had a window by
// then, and then passes the call on.
namespace dornix::test::declare_dpi {

namespace {

using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
using GetProc = FARPROC(WINAPI*)(HMODULE, LPCSTR);

dornix::test::ImportPatch* g_look_up = nullptr;
SetContext g_system_call = nullptr;
std::optional<DPI_AWARENESS_CONTEXT> g_asked;
bool g_window_first = false;

bool ours(HWND hwnd) {
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  return owner == GetCurrentProcessId();
}

// Top-level and message-only windows alike.
bool process_has_a_window() {
  bool found = false;
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        if (!ours(hwnd)) return TRUE;
        *reinterpret_cast<bool*>(data) = true;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  for (HWND hwnd = nullptr; !found && (hwnd = FindWindowExW(HWND_MESSAGE, hwnd, nullptr, nullptr)) != nullptr;)
    found = ours(hwnd);
  return found;
}

BOOL WINAPI noting_set_context(DPI_AWARENESS_CONTEXT context) {
  if (!g_asked) g_window_first = process_has_a_window();
  g_asked = context;
  return g_system_call ? g_system_call(context) : FALSE;
}

FARPROC WINAPI noting_get_proc(HMODULE module, LPCSTR name) {
  FARPROC found = g_look_up->original<GetProc>()(module, name);
  const bool by_name = (reinterpret_cast<std::uintptr_t>(name) >> 16) != 0;
  if (found && by_name && std::strcmp(name, "SetProcessDpiAwarenessContext") == 0) {
    g_system_call = reinterpret_cast<SetContext>(reinterpret_cast<void*>(found));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&noting_set_context));
  }
  return found;
}

}  // namespace

// Exit code 0: per-monitor awareness, version 2, asked for before any window; 2: none asked
// for; 3: another awareness; 4: a window came first; 5: the look-up could not be watched.
int run() {
  dornix::test::ImportPatch patch("kernel32.dll", "GetProcAddress", reinterpret_cast<const void*>(&noting_get_proc));
  if (!patch.active()) return 5;
  g_look_up = &patch;
  auto window_system = win::make_win_window_system();
  if (!g_asked) return 2;
  if (*g_asked != DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) return 3;
  return g_window_first ? 4 : 0;
}

}  // namespace dornix::test::declare_dpi
