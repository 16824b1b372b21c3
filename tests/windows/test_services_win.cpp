// The Win32 desktop services on real system calls (run under wine in CI, on a private X
// display): global shortcuts from synthetic key input, a combination held by another process,
// a hook thread held up, what the window in front sees of a grabbed Alt or Win combination,
// the notification-area icon with its menu and a taskbar that comes late, task dialogs with
// custom labels, the URL opener through a registered scheme handler, notifications in turn
// through one icon, and the task order of the thread poster and the window system across
// modal loops, the window system's DPI handling, the cursor and click-through of its windows.
//
// The same executable serves as the helper processes: "--hold-hotkey" keeps a hot key
// registered, "--record-url" is the scheme handler the URL opener starts, "--declare-dpi"
// watches the DPI awareness a fresh process's first window system declares.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#include <shellscalingapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/utf8.hpp"
#include "import_patch.hpp"
#include "shell/core/window_system.hpp"
#include "shell/win/notifications.hpp"
#include "shell/win/services.hpp"
#include "shell/win/thread_poster.hpp"
#include "shell/win/win_window_system.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dornix::shell;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

constexpr auto kWait = 20s;  // generous: wine on a loaded machine is slow

std::string unique_suffix() { return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()); }

// Serves this thread's messages until `done` holds or the wait runs out.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// Polls from a helper thread, where the main thread sits in a modal loop.
template <class Find>
auto poll_for(Find find, std::chrono::milliseconds limit = kWait) -> decltype(find()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto found = find()) return found;
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(20ms);
  }
}

std::wstring exe_path() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// ---- global shortcuts --------------------------------------------------------------------

// One synthetic key stroke, by scan code (the physical key) unless only a virtual key is given.
struct Stroke {
  WORD vk;
  WORD scan;  // 0xE0xx: an extended key
  bool up;
};

Stroke down(WORD vk, WORD scan) { return {vk, scan, false}; }
Stroke up(WORD vk, WORD scan) { return {vk, scan, true}; }

void send(const std::vector<Stroke>& strokes) {
  std::vector<INPUT> inputs;
  for (const auto& s : strokes) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = s.vk;
    in.ki.wScan = static_cast<WORD>(s.scan & 0xFF);
    in.ki.dwFlags = (s.up ? KEYEVENTF_KEYUP : 0) | ((s.scan & 0xE000) ? KEYEVENTF_EXTENDEDKEY : 0);
    if (s.scan != 0 && s.vk == 0) in.ki.dwFlags |= KEYEVENTF_SCANCODE;
    inputs.push_back(in);
  }
  ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

constexpr WORD kCtrl = VK_LCONTROL, kCtrlScan = 0x1D;
constexpr WORD kShift = VK_LSHIFT, kShiftScan = 0x2A;
constexpr WORD kAlt = VK_LMENU, kAltScan = 0x38;

std::string describe(const std::vector<std::pair<std::string, ShortcutState>>& events) {
  std::string out;
  for (const auto& [code, state] : events) out += code + (state == ShortcutState::Pressed ? " down; " : " up; ");
  return out;
}

struct ShortcutRig {
  std::unique_ptr<ShortcutDriver> driver = win::make_shortcut_driver();
  std::vector<std::pair<std::string, ShortcutState>> events;
  // Pause, grabbed alone: its release, sent after a case's strokes, marks that everything
  // before it has been delivered (the hook keeps the order of the keys).
  const Accelerator sentinel{0, "Pause"};

  ShortcutRig() {
    driver->set_sink([this](const Accelerator& a, ShortcutState s) { events.emplace_back(a.code, s); });
    EXPECT_TRUE(driver->grab(sentinel));
  }
  ~ShortcutRig() { (void)driver->ungrab(sentinel); }

  // The strokes' events, the sentinel's left out.
  std::vector<std::pair<std::string, ShortcutState>> run(const std::vector<Stroke>& strokes) {
    events.clear();
    send(strokes);
    send({down(VK_PAUSE, 0x45), up(VK_PAUSE, 0x45)});
    const bool seen = pump_until([&] {
      return !events.empty() &&
             events.back() == std::pair<std::string, ShortcutState>{"Pause", ShortcutState::Released};
    });
    EXPECT_TRUE(seen) << "the sentinel never came back; got " << describe(events);
    std::vector<std::pair<std::string, ShortcutState>> out;
    for (const auto& e : events)
      if (e.first != "Pause") out.push_back(e);
    return out;
  }
};

TEST(GlobalShortcutsWin, KeyStrokesGiveOnePressAndOneRelease) {
  const auto P = ShortcutState::Pressed;
  const auto R = ShortcutState::Released;
  struct Case {
    const char* name;
    Accelerator accelerator;
    std::vector<Stroke> strokes;
    std::vector<ShortcutState> expected;
  };
  const WORD k = 'K', kScan = 0x25;
  const std::vector<Case> cases = {
      {"held with auto-repeat",
       {kModControl | kModShift, "KeyK"},
       {down(kCtrl, kCtrlScan), down(kShift, kShiftScan), down(k, kScan), down(k, kScan), down(k, kScan), up(k, kScan),
        up(kShift, kShiftScan), up(kCtrl, kCtrlScan)},
       {P, R}},
      {"modifiers let go before the key",
       {kModControl, "KeyK"},
       {down(kCtrl, kCtrlScan), down(k, kScan), up(kCtrl, kCtrlScan), up(k, kScan)},
       {P, R}},
      {"by scan code alone",
       {kModAlt, "KeyK"},
       {down(0, kAltScan), down(0, kScan), up(0, kScan), up(0, kAltScan)},
       {P, R}},
      {"by virtual key alone", {0, "F9"}, {down(VK_F9, 0), up(VK_F9, 0)}, {P, R}},
      {"twice", {0, "F9"}, {down(VK_F9, 0x43), up(VK_F9, 0x43), down(VK_F9, 0x43), up(VK_F9, 0x43)}, {P, R, P, R}},
      {"without its modifier", {kModControl, "KeyK"}, {down(k, kScan), up(k, kScan)}, {}},
      {"with a modifier more",
       {kModControl, "KeyK"},
       {down(kCtrl, kCtrlScan), down(kShift, kShiftScan), down(k, kScan), up(k, kScan), up(kShift, kShiftScan),
        up(kCtrl, kCtrlScan)},
       {}},
      // The arrow and the keypad's 8 share a scan code; only the extended bit tells them apart.
      {"the keypad key under an arrow's scan code",
       {kModControl, "ArrowUp"},
       {down(kCtrl, kCtrlScan), down(VK_NUMPAD8, 0x48), up(VK_NUMPAD8, 0x48), up(kCtrl, kCtrlScan)},
       {}},
      {"the arrow itself",
       {kModControl, "ArrowUp"},
       {down(kCtrl, kCtrlScan), down(VK_UP, 0xE048), up(VK_UP, 0xE048), up(kCtrl, kCtrlScan)},
       {P, R}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRig rig;
    ASSERT_TRUE(rig.driver->grab(c.accelerator));
    auto events = rig.run(c.strokes);
    std::vector<ShortcutState> states;
    for (const auto& [code, state] : events) {
      EXPECT_EQ(code, c.accelerator.code);
      states.push_back(state);
    }
    EXPECT_EQ(states, c.expected) << describe(events);
    ASSERT_TRUE(rig.driver->ungrab(c.accelerator));
    // Released: the same strokes give nothing any more.
    EXPECT_TRUE(rig.run(c.strokes).empty());
  }
}

std::vector<DWORD> threads_of_this_process() {
  std::vector<DWORD> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) out.push_back(entry.th32ThreadID);
  CloseHandle(snapshot);
  std::sort(out.begin(), out.end());
  return out;
}

// A low-level keyboard hook of the test's own, on a thread of its own: it counts the key-downs
// of one key that reach it. Installed after the driver's hook, it is called before it.
class WatchingHook {
 public:
  explicit WatchingHook(DWORD vk) : vk_(vk) {
    std::promise<bool> installed;
    auto ready = installed.get_future();
    thread_ = std::thread([this, &installed] {
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      thread_id_ = GetCurrentThreadId();
      current_ = this;
      HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &WatchingHook::proc, GetModuleHandleW(nullptr), 0);
      installed.set_value(hook != nullptr);
      if (!hook) return;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      UnhookWindowsHookEx(hook);
    });
    ok_ = ready.get();
  }
  ~WatchingHook() {
    if (ok_) PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int seen() const { return seen_; }

 private:
  static LRESULT CALLBACK proc(int code, WPARAM wparam, LPARAM lparam) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    if (code == HC_ACTION && current_ && key->vkCode == current_->vk_ && !(key->flags & LLKHF_UP)) ++current_->seen_;
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  static inline WatchingHook* current_ = nullptr;
  DWORD vk_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  bool ok_ = false;
  std::atomic<int> seen_{0};
};

// The hook's thread stalls for longer than the system waits for a hook (a loaded machine, a
// process paged out): the keys of that time pass it by unseen, a modifier's release among
// them, and Windows may take the hook away. Afterwards the shortcut matches the modifiers
// really held, and the hook is installed anew: it comes first again, before a hook installed
// meanwhile, which then no longer sees the grabbed keys it swallows.
TEST(GlobalShortcutsWin, AStalledHookIsInstalledAgainAndSeesTheModifiersReallyHeld) {
  const auto before = threads_of_this_process();
  ShortcutRig rig;
  const auto after = threads_of_this_process();
  std::vector<DWORD> started;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
  ASSERT_EQ(started.size(), 1u) << "the hook's thread is not the one thread the first grab started";
  const Accelerator alt_k{kModAlt, "KeyK"};
  ASSERT_TRUE(rig.driver->grab(alt_k));
  const WORD k = 'K', kScan = 0x25;
  const std::vector<Stroke> alt_k_strokes = {down(kAlt, kAltScan), down(k, kScan), up(k, kScan), up(kAlt, kAltScan)};
  const std::vector<std::pair<std::string, ShortcutState>> pressed_and_released = {{"KeyK", ShortcutState::Pressed},
                                                                                   {"KeyK", ShortcutState::Released}};

  // The newer hook comes first; made again should the load of the machine have held the
  // driver's hook thread up already, which then installed its hook anew.
  std::optional<WatchingHook> watching;
  for (int attempt = 0; attempt < 5 && !(watching && watching->seen() > 0); ++attempt) {
    watching.emplace(k);
    ASSERT_TRUE(watching->ok());
    EXPECT_EQ(rig.run(alt_k_strokes), pressed_and_released);
  }
  const WatchingHook& watcher = *watching;
  ASSERT_GT(watcher.seen(), 0) << "the test's hook does not come first";

  send({down(kCtrl, kCtrlScan)});
  ASSERT_TRUE(pump_until([] { return (GetAsyncKeyState(kCtrl) & 0x8000) != 0; }));  // past the hooks
  HANDLE hook_thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, started.front());
  ASSERT_NE(hook_thread, nullptr);
  ASSERT_NE(SuspendThread(hook_thread), static_cast<DWORD>(-1));
  send({up(kCtrl, kCtrlScan)});  // returns once the system has given up waiting for the hook
  std::this_thread::sleep_for(1500ms);
  ResumeThread(hook_thread);
  CloseHandle(hook_thread);
  ASSERT_EQ(GetAsyncKeyState(kCtrl) & 0x8000, 0);

  EXPECT_EQ(rig.run(alt_k_strokes), pressed_and_released) << "the missed release of Ctrl still counts";
  const int seen_before = watcher.seen();
  bool first_again = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!first_again && std::chrono::steady_clock::now() < deadline) {
    const int seen = watcher.seen();
    EXPECT_EQ(rig.run(alt_k_strokes), pressed_and_released);
    first_again = watcher.seen() == seen;
  }
  EXPECT_TRUE(first_again) << "the hook was not installed again; the test's hook saw " << watcher.seen() - seen_before
                           << " more";
  ASSERT_TRUE(rig.driver->ungrab(alt_k));
}

// A window in front, with a menu bar: it records the key messages that reach it and the
// keyboard's menu activation, which it does not go on with.
class FrontWindow {
 public:
  struct Key {
    WPARAM vk;
    bool up;
  };
  std::vector<Key> keys;
  int menu_activations = 0;  // SC_KEYMENU without a character: Alt pressed and released alone
  HWND hwnd = nullptr;

  FrontWindow() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &FrontWindow::proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"DornixTestFront";
      return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return;
    menu_ = CreateMenu();
    AppendMenuW(menu_, MF_STRING, 1, L"&File");
    const std::wstring title = L"Dornix front " + base::widen(unique_suffix());
    hwnd = CreateWindowExW(0, L"DornixTestFront", title.c_str(), WS_OVERLAPPEDWINDOW, 50, 50, 300, 200, nullptr, menu_,
                           GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
  }
  ~FrontWindow() {
    if (hwnd) DestroyWindow(hwnd);
  }
  bool in_front() const { return GetForegroundWindow() == hwnd && GetFocus() == hwnd; }
  // Whether `vk` went down and up with no other key's press between.
  bool seen_alone(WPARAM vk) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].vk != vk || keys[i].up) continue;
      for (std::size_t j = i + 1; j < keys.size(); ++j) {
        if (keys[j].vk == vk) {
          if (keys[j].up) return true;
          continue;  // auto-repeat
        }
        if (!keys[j].up) break;  // another key's press
      }
    }
    return false;
  }
  std::string describe() const {
    std::ostringstream out;
    for (const auto& k : keys) out << std::hex << k.vk << (k.up ? " up; " : " down; ");
    return out.str();
  }
  bool released(WPARAM vk) const {
    return std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return k.vk == vk && k.up; });
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<FrontWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      switch (message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYUP:
          self->keys.push_back({wparam, message == WM_KEYUP || message == WM_SYSKEYUP});
          break;
        case WM_SYSCOMMAND:
          if ((wparam & 0xFFF0) == SC_KEYMENU && lparam == 0) {
            ++self->menu_activations;
            return 0;
          }
          break;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  HMENU menu_ = nullptr;
};

// Alt or Win pressed and released with nothing between opens the menu bar of the window in
// front, or the Start menu. The hook swallows the grabbed key, so that window sees only the
// modifier: it must see another key go down and up between the modifier's press and release,
// and the modifier's release itself. Alt alone, not grabbed, shows that the window would open
// its menu.
TEST(GlobalShortcutsWin, AGrabbedAltOrWinCombinationLeavesTheWindowInFrontNoModifierAlone) {
  const auto P = ShortcutState::Pressed;
  const auto R = ShortcutState::Released;
  const WORD k = 'K', kScan = 0x25;
  constexpr WORD kWin = VK_LWIN, kWinScan = 0xE05B;
  struct Case {
    const char* name;
    std::optional<Accelerator> accelerator;
    std::vector<Stroke> strokes;
    int modifier;  // its virtual key
    std::vector<ShortcutState> expected;
    bool menu;
  };
  const std::vector<Case> cases = {
      {"Alt alone", std::nullopt, {down(kAlt, kAltScan), up(kAlt, kAltScan)}, VK_MENU, {}, true},
      {"Alt+K",
       Accelerator{kModAlt, "KeyK"},
       {down(kAlt, kAltScan), down(k, kScan), up(k, kScan), up(kAlt, kAltScan)},
       VK_MENU,
       {P, R},
       false},
      {"Alt+K, Alt let go first",
       Accelerator{kModAlt, "KeyK"},
       {down(kAlt, kAltScan), down(k, kScan), up(kAlt, kAltScan), up(k, kScan)},
       VK_MENU,
       {P, R},
       false},
      {"Alt+K by scan code alone",
       Accelerator{kModAlt, "KeyK"},
       {down(0, kAltScan), down(0, kScan), up(0, kScan), up(0, kAltScan)},
       VK_MENU,
       {P, R},
       false},
      {"Win+K",
       Accelerator{kModSuper, "KeyK"},
       {down(kWin, kWinScan), down(k, kScan), up(k, kScan), up(kWin, kWinScan)},
       VK_LWIN,
       {P, R},
       false},
  };
  FrontWindow front;
  ASSERT_NE(front.hwnd, nullptr);
  ASSERT_TRUE(pump_until([&] { return front.in_front(); })) << "the test's window never came to the front";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRig rig;
    if (c.accelerator) ASSERT_TRUE(rig.driver->grab(*c.accelerator));
    front.keys.clear();
    front.menu_activations = 0;
    auto events = rig.run(c.strokes);
    // The modifier is the first key to reach the window; wine passes one sent by scan code
    // alone on without its virtual key.
    ASSERT_TRUE(pump_until([&] { return !front.keys.empty() && front.released(front.keys.front().vk); }))
        << "the modifier's release never came; the window saw " << front.describe();
    const WPARAM seen_as = front.keys.front().vk;
    EXPECT_TRUE(seen_as == static_cast<WPARAM>(c.modifier) || seen_as == 0) << front.describe();
    std::vector<ShortcutState> states;
    for (const auto& [code, state] : events) states.push_back(state);
    EXPECT_EQ(states, c.expected) << describe(events);
    EXPECT_EQ(front.seen_alone(seen_as), c.menu) << front.describe();
    EXPECT_EQ(front.menu_activations, c.menu ? 1 : 0);
    EXPECT_EQ(GetAsyncKeyState(c.modifier) & 0x8000, 0) << "the modifier is held still";
    EXPECT_FALSE(front.released(k)) << "the grabbed key reached the window";
    if (c.accelerator) ASSERT_TRUE(rig.driver->ungrab(*c.accelerator));
  }
}

TEST(GlobalShortcutsWin, RefusalsCarryTheirReason) {
  auto driver = win::make_shortcut_driver();
  driver->set_sink([](const Accelerator&, ShortcutState) {});
  const Accelerator taken{kModControl | kModAlt, "KeyL"};
  ASSERT_TRUE(driver->grab(taken));
  struct Case {
    Accelerator accelerator;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0, "MediaPlay"}, "no key MediaPlay on this keyboard"},
      {{0, "NoSuchKey"}, "no key NoSuchKey on this keyboard"},
      {taken, "the combination is grabbed already"},
  };
  for (const auto& c : cases) {
    auto grabbed = driver->grab(c.accelerator);
    ASSERT_FALSE(grabbed) << c.accelerator.code;
    EXPECT_EQ(grabbed.error(), c.error);
  }
  ASSERT_TRUE(driver->ungrab(taken));
  auto again = driver->ungrab(taken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the combination is not grabbed");
}

// A second process registers Ctrl+Alt+J as its hot key and keeps it until told to stop.
struct HotKeyHolder {
  std::wstring ready = L"dornix-hotkey-ready-" + base::widen(unique_suffix());
  std::wstring stop = ready + L"-stop";
  HANDLE ready_event = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, stop.c_str());
  PROCESS_INFORMATION process{};

  bool start() {
    std::wstring command = L"\"" + exe_path() + L"\" --hold-hotkey " + ready + L" " + stop;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      return false;
    HANDLE both[] = {ready_event, process.hProcess};
    return WaitForMultipleObjects(2, both, FALSE, 30000) == WAIT_OBJECT_0;
  }
  void end() {
    if (!process.hProcess) return;
    SetEvent(stop_event);
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    process = {};
  }
  ~HotKeyHolder() {
    end();
    CloseHandle(ready_event);
    CloseHandle(stop_event);
  }
};

int hold_hotkey(const std::wstring& ready, const std::wstring& stop) {
  const UINT vk = MapVirtualKeyW(0x24, MAPVK_VSC_TO_VK);  // the J key, whatever the layout
  if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT, vk)) return 2;
  HANDLE ready_event = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str());
  HANDLE stop_event = OpenEventW(SYNCHRONIZE, FALSE, stop.c_str());
  if (!ready_event || !stop_event) return 3;
  SetEvent(ready_event);
  WaitForSingleObject(stop_event, 60000);
  UnregisterHotKey(nullptr, 1);
  return 0;
}

TEST(GlobalShortcutsWin, ACombinationAnotherProcessHoldsIsRefused) {
  const Accelerator combination{kModControl | kModAlt, "KeyJ"};
  auto driver = win::make_shortcut_driver();
  driver->set_sink([](const Accelerator&, ShortcutState) {});
  {
    HotKeyHolder holder;
    ASSERT_TRUE(holder.start());
    auto grabbed = driver->grab(combination);
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error(), "the combination is held by another program");
    EXPECT_FALSE(driver->ungrab(combination));  // nothing was recorded
    holder.end();
  }
  ASSERT_TRUE(driver->grab(combination));
  // The probe registration is released again: the hot key is free for this thread too.
  const UINT vk = MapVirtualKeyW(0x24, MAPVK_VSC_TO_VK);
  EXPECT_TRUE(RegisterHotKey(nullptr, 9, MOD_CONTROL | MOD_ALT, vk));
  UnregisterHotKey(nullptr, 9);
  EXPECT_TRUE(driver->ungrab(combination));
}

TEST(GlobalShortcutsWin, ScanCodesNameThePhysicalKeys) {
  struct Case {
    const char* code;
    std::uint32_t scan;
  };
  const std::vector<Case> cases = {{"KeyA", 0x1E},  {"KeyQ", 0x10},      {"KeyZ", 0x2C},      {"Digit1", 0x02},
                                   {"Space", 0x39}, {"Backquote", 0x29}, {"F12", 0x58},       {"F13", 0x64},
                                   {"F24", 0x76},   {"Numpad8", 0x48},   {"ArrowUp", 0xE048}, {"NumpadEnter", 0xE01C},
                                   {"Pause", 0x45}, {"NumLock", 0xE045}, {"Delete", 0xE053},  {"Escape", 0x01}};
  for (const auto& c : cases) EXPECT_EQ(win::scan_code(c.code), c.scan) << c.code;
  EXPECT_FALSE(win::scan_code("MediaPause"));
}

// ---- the notification-area icon ------------------------------------------------------------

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
  return poll_for([]() -> HWND {
    HWND menu = FindWindowW(L"#32768", nullptr);
    return menu && IsWindowVisible(menu) ? menu : nullptr;
  });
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
    const bool picked = pump_until([&] { return !picks.empty(); });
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
    ASSERT_TRUE(pump_until([&] { return reached; }));
    HWND menu = FindWindowW(L"#32768", nullptr);
    const bool open = menu && IsWindowVisible(menu);
    if (open) EndMenu();
    EXPECT_FALSE(open);
  }
}

// A stand-in for the taskbar, found before the real one: the first top-level window of the
// taskbar's class is where the system's notification-icon calls go. Wine's shell hands each
// call over as WM_COPYDATA with the call's number in dwData and its data (hWnd, uID, ...) in
// wine's own layout; the stand-in answers as a taskbar that is not there yet until it "starts".
struct Taskbar {
  struct Call {
    DWORD message;
    std::vector<BYTE> data;
    bool accepted;
  };
  static inline std::vector<Call> calls;
  static inline bool started = false;
  HWND hwnd = nullptr;

  Taskbar() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Taskbar::proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"Shell_TrayWnd";
      return RegisterClassExW(&wc) != 0;
    }();
    calls.clear();
    started = false;
    if (registered)
      hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~Taskbar() {
    if (hwnd) DestroyWindow(hwnd);
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_COPYDATA) return DefWindowProcW(hwnd, message, wparam, lparam);
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    const auto* bytes = static_cast<const BYTE*>(copy->lpData);
    calls.push_back({static_cast<DWORD>(copy->dwData), std::vector<BYTE>(bytes, bytes + copy->cbData), started});
    return started ? TRUE : FALSE;
  }

  static std::vector<DWORD> accepted() {
    std::vector<DWORD> out;
    for (const auto& c : calls)
      if (c.accepted) out.push_back(c.message);
    return out;
  }
};

// The version in wine's layout of the data: after the window, number, flags, callback
// message, tip (128 characters), state, state mask and balloon text (256 characters).
UINT version_in(const std::vector<BYTE>& data) {
  constexpr std::size_t at = 4 * 4 + 128 * 2 + 2 * 4 + 256 * 2;
  UINT version = 0;
  if (data.size() >= at + sizeof version) std::memcpy(&version, data.data() + at, sizeof version);
  return version;
}

std::vector<std::pair<UINT, DWORD>> g_filtered;  // message, action
dornix::test::ImportPatch* g_filter = nullptr;

BOOL WINAPI record_message_filter(UINT message, DWORD action) {
  g_filtered.emplace_back(message, action);
  using Filter = BOOL(WINAPI*)(UINT, DWORD);
  return g_filter->original<Filter>()(message, action);
}

// An icon made before the taskbar exists (a start at log-in) stays wanted, and the taskbar's
// "TaskbarCreated" announcement brings it there, asked for version 4 of the icon's behaviour.
// The announcement is let in from below, so that it reaches an elevated shell too (wine keeps
// no such filter: the call is what is looked at).
TEST(TrayWin, AnIconMadeBeforeTheTaskbarComesWithIt) {
  dornix::test::ImportPatch filter("user32.dll", "ChangeWindowMessageFilter",
                                   reinterpret_cast<const void*>(&record_message_filter));
  ASSERT_TRUE(filter.active());
  g_filter = &filter;
  g_filtered.clear();
  Taskbar taskbar;
  ASSERT_NE(taskbar.hwnd, nullptr);
  ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", nullptr), taskbar.hwnd) << "the stand-in is not the taskbar found";
  const std::string id = "dornix-early-" + unique_suffix();
  auto driver = win::make_tray_driver();
  auto made = driver->create_icon(voice_like_spec(id), [](std::string) {});
  ASSERT_TRUE(made) << made.error();
  HWND hwnd = tray_window(id);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(g_filtered, (std::vector<std::pair<UINT, DWORD>>{{RegisterWindowMessageW(L"TaskbarCreated"), MSGFLT_ADD}}));
  ASSERT_FALSE(Taskbar::calls.empty());
  EXPECT_EQ(Taskbar::calls.front().message, static_cast<DWORD>(NIM_ADD));
  EXPECT_TRUE(Taskbar::accepted().empty());

  Taskbar::started = true;
  PostMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(pump_until([] { return Taskbar::accepted().size() >= 2; }));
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

// ---- message dialogs ---------------------------------------------------------------------

HWND find_dialog(const std::wstring& title) {
  return poll_for([&]() -> HWND {
    HWND dialog = FindWindowW(L"#32770", title.c_str());
    return dialog && IsWindowVisible(dialog) ? dialog : nullptr;
  });
}

std::vector<std::pair<HWND, std::wstring>> buttons_of(HWND dialog) {
  std::vector<std::pair<HWND, std::wstring>> out;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        if (lstrcmpiW(cls, L"Button") != 0) return TRUE;
        wchar_t text[256] = {};
        GetWindowTextW(child, text, 256);
        // As shown: "&&" is an ampersand, a single one marks the mnemonic.
        std::wstring shown;
        for (const wchar_t* c = text; *c; ++c) {
          if (*c == L'&' && *++c == L'\0') break;
          shown += *c;
        }
        reinterpret_cast<std::vector<std::pair<HWND, std::wstring>>*>(data)->emplace_back(child, shown);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The buttons of the dialog `dialog` once it shows at least `count` of them; none if it never does.
std::optional<std::vector<std::pair<HWND, std::wstring>>> wait_for_buttons(HWND dialog, std::size_t count) {
  return poll_for([&] {
    auto b = buttons_of(dialog);
    return b.size() >= count ? std::optional(b) : std::nullopt;
  });
}

TEST(DialogsWin, ATaskDialogAnswersTheChosenLabel) {
  auto service = win::make_dialog_service();
  struct Case {
    MessageButtons buttons;
    std::wstring press;  // a button's text as shown, or empty to close the dialog
    std::string answer;  // message_answer_text of the answer
  };
  const auto labelled = MessageButtons::yes_no_cancel_custom("Install now", "What's new", "Later & more");
  const std::vector<Case> cases = {
      {labelled, L"Install now", "Install now"},
      {labelled, L"What's new", "What's new"},
      {labelled, L"Later & more", "Later & more"},
      {labelled, L"", "Cancel"},  // the close box is no button's label
      {MessageButtons::ok_cancel_custom("Retry", "Give up"), L"Give up", "Give up"},
      // Fewer labels than places: the rest show their standard text and answer plainly.
      {MessageButtons{MessageButtons::Places::YesNoCancel, {"Install"}}, L"Install", "Install"},
      {MessageButtons{MessageButtons::Places::YesNoCancel, {"Install"}}, L"No", "No"},
      {MessageButtons::yes_no(), L"No", "No"},
      {MessageButtons::ok(), L"OK", "Ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::wstring title = L"Dornix dialog " + std::to_wstring(++n) + L" " + base::widen(unique_suffix());
    SCOPED_TRACE(base::narrow(title));
    std::optional<MessageAnswer> answer;
    std::vector<std::wstring> shown;
    bool pressed = false;
    std::thread driver([&] {
      HWND dialog = find_dialog(title);
      if (!dialog) return;
      auto buttons = wait_for_buttons(dialog, c.buttons.place_list().size());
      if (!buttons) return;
      for (const auto& [hwnd, text] : *buttons) shown.push_back(text);
      if (c.press.empty()) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        pressed = true;
        return;
      }
      for (const auto& [hwnd, text] : *buttons) {
        if (text != c.press) continue;
        PostMessageW(hwnd, BM_CLICK, 0, 0);
        pressed = true;
        return;
      }
    });
    service->show_message({base::narrow(title), "An update is ready.", MessageKind::Info, c.buttons},
                          [&](MessageAnswer a) { answer = std::move(a); });
    EXPECT_FALSE(answer) << "show_message waited for the answer";
    const bool answered = pump_until([&] { return answer.has_value(); });
    driver.join();
    ASSERT_TRUE(pressed) << "no such button; shown: " << shown.size();
    ASSERT_TRUE(answered);
    EXPECT_EQ(message_answer_text(*answer), c.answer);
    for (const auto& label : c.buttons.labels)
      EXPECT_NE(std::find(shown.begin(), shown.end(), base::widen(label)), shown.end()) << label;
    // A label is a string answer; a standard button or the close box a plain one.
    const bool custom = !c.press.empty() && !c.buttons.labels.empty() && c.answer == base::narrow(c.press) &&
                        std::find(c.buttons.labels.begin(), c.buttons.labels.end(), c.answer) != c.buttons.labels.end();
    EXPECT_EQ(std::holds_alternative<std::string>(*answer), custom);
  }
}

// The file choosers: the save dialog proposes the default path's name in its folder, and a
// chooser closed without a choice answers none.
TEST(DialogsWin, FileChoosersAnswerThePathOrNone) {
  auto service = win::make_dialog_service();
  const fs::path folder = fs::temp_directory_path() / ("dornix-pick-" + unique_suffix());
  fs::create_directories(folder);
  struct Case {
    bool save;
    WPARAM command;  // sent to the dialog: IDOK takes what it shows, IDCANCEL closes it
  };
  const std::vector<Case> cases = {{true, IDOK}, {true, IDCANCEL}, {false, IDCANCEL}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string title = "Dornix chooser " + std::to_string(++n) + " " + unique_suffix();
    SCOPED_TRACE(title);
    FileDialog spec;
    spec.title = title;
    spec.default_path = (folder / "notes.txt").string();
    spec.filters = {{"Text", {"txt"}}};
    std::thread driver([&] {
      HWND dialog = find_dialog(base::widen(title));
      if (dialog) PostMessageW(dialog, WM_COMMAND, c.command, 0);
    });
    bool answered = false;
    std::optional<std::string> picked;
    if (c.save) {
      service->pick_save(spec, [&](std::optional<std::string> path) {
        picked = std::move(path);
        answered = true;
      });
    } else {
      service->pick_open(spec, [&](std::optional<std::vector<std::string>> paths) {
        if (paths && !paths->empty()) picked = paths->front();
        answered = true;
      });
    }
    const bool done = pump_until([&] { return answered; });
    driver.join();
    ASSERT_TRUE(done);
    if (c.command == IDOK) {
      ASSERT_TRUE(picked);
      EXPECT_TRUE(fs::equivalent(fs::path(*picked).parent_path(), folder)) << *picked;
      EXPECT_EQ(fs::path(*picked).filename(), "notes.txt");
    } else {
      EXPECT_FALSE(picked);
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// ---- the URL opener ----------------------------------------------------------------------

// A scheme of this test's own, whose handler is this executable in its recording mode.
struct SchemeHandler {
  std::wstring scheme = L"dornix-test-" + base::widen(unique_suffix());
  std::wstring key = scheme;
  fs::path record = fs::temp_directory_path() / ("dornix-url-" + unique_suffix() + ".txt");

  bool install() {
    HKEY root = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &root, nullptr) !=
        ERROR_SUCCESS)
      return false;
    const std::wstring description = L"URL:Dornix test";
    RegSetValueExW(root, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                   static_cast<DWORD>((description.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(root, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    HKEY command = nullptr;
    const bool made = RegCreateKeyExW(root, L"shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr, &command,
                                      nullptr) == ERROR_SUCCESS;
    if (made) {
      const std::wstring line = L"\"" + exe_path() + L"\" --record-url \"" + record.wstring() + L"\" \"%1\"";
      RegSetValueExW(command, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                     static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(command);
    }
    RegCloseKey(root);
    return made;
  }
  ~SchemeHandler() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    std::error_code ec;
    fs::remove(record, ec);
  }
};

// Written aside and moved into place, so the test never reads half of it.
int record_url(const std::wstring& file, const std::wstring& url) {
  const std::wstring part = file + L".part";
  {
    std::ofstream out(fs::path(part), std::ios::binary);
    out << base::narrow(url);
    if (!out) return 1;
  }
  return MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

// The handler receives the address as one argument: as it is, or with what would end that
// argument (a quote, a space) percent-encoded.
TEST(UrlOpenerWin, TheSchemesHandlerReceivesTheAddressAsOneArgument) {
  struct Case {
    std::string rest;      // after "scheme:"
    std::string received;  // what the handler gets after "scheme:"
  };
  const std::vector<Case> cases = {
      {"page/two%20words?a=1&b=%C3%A9#top", "page/two%20words?a=1&b=%C3%A9#top"},
      {"x?q=\" --flag \"y", "x?q=%22%20--flag%20%22y"},
      {"tab\there", "tab%09here"},
  };
  SchemeHandler handler;
  ASSERT_TRUE(handler.install());
  const std::string scheme = base::narrow(handler.scheme) + ":";
  auto opener = win::make_url_opener();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    std::error_code ec;
    fs::remove(handler.record, ec);
    auto opened = opener->open_url(scheme + c.rest);
    ASSERT_TRUE(opened) << opened.error();
    std::string got;
    const bool recorded = pump_until([&] {
      std::ifstream in(handler.record, std::ios::binary);
      if (!in) return false;
      std::stringstream text;
      text << in.rdbuf();
      got = text.str();
      return got.size() >= scheme.size();
    });
    ASSERT_TRUE(recorded);
    EXPECT_EQ(got, scheme + c.received);
  }
}

TEST(UrlOpenerWin, AnAddressWithoutHandlerIsAnError) {
  auto opener = win::make_url_opener();
  auto opened = opener->open_url("dornix-nothing-" + unique_suffix() + ":x");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
}

// The page's alert() and confirm() as the shell asks for them: the product's title, OK alone or
// OK and Cancel, the standard buttons; Escape and the close box answer Cancel.
TEST(DialogsWin, AlertAndConfirmAreTaskDialogsWithOkAndCancel) {
  auto service = win::make_dialog_service();
  enum class Act { Press, Escape, Close };
  struct Case {
    MessageButtons buttons;
    Act act;
    std::wstring press;
    PlainAnswer answer;
  };
  // Escape on an alert is not tried: wine's task dialog lets Escape end only a dialog with a
  // Cancel button, where Windows honours TDF_ALLOW_DIALOG_CANCELLATION for it too.
  const std::vector<Case> cases = {
      {MessageButtons::ok(), Act::Press, L"OK", PlainAnswer::Ok},
      {MessageButtons::ok(), Act::Close, L"", PlainAnswer::Cancel},
      {MessageButtons::ok_cancel(), Act::Press, L"OK", PlainAnswer::Ok},
      {MessageButtons::ok_cancel(), Act::Press, L"Cancel", PlainAnswer::Cancel},
      {MessageButtons::ok_cancel(), Act::Escape, L"", PlainAnswer::Cancel},
      {MessageButtons::ok_cancel(), Act::Close, L"", PlainAnswer::Cancel},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each dialog on its own title, so that no earlier one is mistaken for it.
    const std::wstring title = L"Dornix " + std::to_wstring(++n) + L" " + base::widen(unique_suffix());
    SCOPED_TRACE(base::narrow(title));
    std::optional<MessageAnswer> answer;
    std::vector<std::wstring> shown;
    bool acted = false;
    std::thread driver([&] {
      HWND dialog = find_dialog(title);
      if (!dialog) return;
      auto buttons = wait_for_buttons(dialog, c.buttons.place_list().size());
      if (!buttons) return;
      for (const auto& [hwnd, label] : *buttons) shown.push_back(label);
      if (c.act == Act::Close) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
      } else if (c.act == Act::Escape) {
        // The key as the user presses it, on the dialog in the foreground.
        SetForegroundWindow(dialog);
        poll_for([&] { return GetForegroundWindow() == dialog; });
        INPUT keys[2] = {};
        keys[0].type = keys[1].type = INPUT_KEYBOARD;
        keys[0].ki.wVk = keys[1].ki.wVk = VK_ESCAPE;
        keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(2, keys, sizeof(INPUT));
      } else {
        for (const auto& [hwnd, label] : *buttons)
          if (label == c.press) PostMessageW(hwnd, BM_CLICK, 0, 0);
      }
      acted = true;
    });
    service->show_message(
        {base::narrow(title), "The build is done.\nAll agents finished.", MessageKind::Info, c.buttons},
        [&](MessageAnswer a) { answer = std::move(a); });
    const bool answered = pump_until([&] { return answer.has_value(); });
    driver.join();
    ASSERT_TRUE(acted) << "the dialog or its buttons were not found";
    ASSERT_TRUE(answered);
    EXPECT_EQ(message_answer_text(*answer), plain_answer_text(c.answer));
    const std::vector<std::wstring> standard = c.buttons.places == MessageButtons::Places::Ok
                                                   ? std::vector<std::wstring>{L"OK"}
                                                   : std::vector<std::wstring>{L"OK", L"Cancel"};
    EXPECT_EQ(shown, standard);
  }
}

// ---- notifications ---------------------------------------------------------------------------

HWND notification_window() { return FindWindowExW(HWND_MESSAGE, nullptr, win::kNotificationWindowClass, nullptr); }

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
  explicit NotificationRig(std::uint64_t first_id = 1) : service(win::make_notification_service(first_id)) {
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
  EXPECT_TRUE(pump_until([&] { return balloon_says(body); }))
      << "no balloon says it; balloons: " << balloon_texts().size();

  // The area's word on it: a click, then its end; the icon goes with it.
  area_says(hwnd, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(pump_until([&] { return !rig.ended.empty(); }));
  EXPECT_EQ(rig.clicked, std::vector<std::uint64_t>{id});
  EXPECT_EQ(rig.ended, (std::vector<std::pair<std::uint64_t, NotificationEnd>>{{id, NotificationEnd::Dismissed}}));
  EXPECT_FALSE(notification_icon_there(hwnd, win::kNotificationIconNumber));

  // Its time up, or closed with its X.
  const std::uint64_t second = rig.show("Second", "");
  area_says(hwnd, NIN_BALLOONTIMEOUT);
  ASSERT_TRUE(pump_until([&] { return rig.ended.size() == 2; }));
  EXPECT_EQ(rig.ended.back(), (std::pair<std::uint64_t, NotificationEnd>{second, NotificationEnd::Expired}));

  // Taken away by the page: the icon goes, and no end is reported for it.
  const std::uint64_t third = rig.show("Third", "x");
  EXPECT_NE(third, second);
  auto closed = rig.close(third);
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_FALSE(notification_icon_there(hwnd, win::kNotificationIconNumber));
  EXPECT_FALSE(rig.close(third));
  pump_until([] { return false; }, 200ms);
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
    EXPECT_TRUE(pump_until([&] { return balloon_says("one" + tag); }));
    EXPECT_FALSE(balloon_says("two" + tag)) << "the second is on screen before its turn";

    // One waiting is taken away: it never comes.
    EXPECT_TRUE(rig.close(ids[2]));
    EXPECT_FALSE(rig.close(ids[2]));

    area_says(hwnd, NIN_BALLOONUSERCLICK);
    ASSERT_TRUE(pump_until([&] { return rig.ended.size() == 1; }));
    EXPECT_TRUE(pump_until([&] { return balloon_says("two" + tag); }));
    area_says(hwnd, NIN_BALLOONTIMEOUT);
    ASSERT_TRUE(pump_until([&] { return rig.ended.size() == 2; }));
    EXPECT_TRUE(pump_until([&] { return balloon_says("four" + tag); }));

    // The page takes the one on screen away while the area's word on it is on its way.
    area_says(hwnd, NIN_BALLOONHIDE);
    EXPECT_TRUE(rig.close(ids[3]));
    EXPECT_TRUE(pump_until([&] { return balloon_says("five" + tag); }));
    pump_until([] { return false; }, 200ms);
    area_says(hwnd, NIN_BALLOONHIDE);
    ASSERT_TRUE(pump_until([&] { return rig.ended.size() == 3; }));
    pump_until([] { return false; }, 200ms);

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
  ASSERT_TRUE(pump_until([&] { return !rig.ended.empty(); }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(rig.clicked, std::vector<std::uint64_t>{last32});
  EXPECT_EQ(rig.ended, (std::vector<std::pair<std::uint64_t, NotificationEnd>>{{last32, NotificationEnd::Dismissed}}));
}

// ---- the window system's task queue ---------------------------------------------------------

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
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      if (!ended) close_box();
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

// The services' own threads hand their work to the main thread through a poster. A closure
// that enters a modal loop (here a message box) has that loop run the ones posted after it,
// and one that another thread posts meanwhile waits for those: A, B, C, then A goes on.
TEST(ThreadPosterWin, ClosuresRunInTheOrderPostedAcrossAModalLoop) {
  auto poster = win::ThreadPoster::create();
  ASSERT_TRUE(poster);
  const std::wstring title = L"Dornix poster " + base::widen(unique_suffix());
  std::string ran;  // main thread only
  std::atomic<bool> c_ran{false};
  ASSERT_TRUE(poster->post([&] {
    ran += 'A';
    MessageBoxW(nullptr, L"A closure's own modal loop", title.c_str(), MB_OK);
    ran += 'a';
  }));
  ASSERT_TRUE(poster->post([&] { ran += 'B'; }));
  std::thread other([&, sender = poster->sender()] {
    HWND box = poll_for([&] { return FindWindowW(L"#32770", title.c_str()); });
    EXPECT_TRUE(sender.post([&] {
      ran += 'C';
      c_ran = true;
    }));
    poll_for([&] { return c_ran.load(); });
    if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  const bool done = pump_until([&] { return ran.size() == 4; });
  other.join();
  EXPECT_TRUE(done) << ran;
  EXPECT_EQ(ran, "ABCa");
}

// ---- DPI ---------------------------------------------------------------------------------------

// The window system makes the process per-monitor DPI aware (version 2), answers scale factors
// from the window's and the monitor's own DPI, and follows a DPI change: the window takes the
// rectangle the system suggests and reports the new scale from then on. Wine's displays all
// have 96 DPI, so the change is the message the system sends on a move to a 144-DPI monitor.
TEST(WindowSystemWin, WindowsArePerMonitorDpiAwareAndFollowADpiChange) {
  auto window_system = win::make_win_window_system();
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
}

// What the "--declare-dpi" helper sees: the window system's look-up of the declaring call is
// handed a stand-in that notes the awareness asked for, and whether the process had a window by
// then, and then passes the call on.
namespace declare_dpi {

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

}  // namespace declare_dpi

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
  pump_until([] { return false; }, 300ms);  // let the window reach the screen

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
}

}  // namespace

int main(int argc, char** argv) {
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv && wargc == 4 && std::wstring(wargv[1]) == L"--hold-hotkey") return hold_hotkey(wargv[2], wargv[3]);
  if (wargv && wargc == 2 && std::wstring(wargv[1]) == L"--declare-dpi") return declare_dpi::run();
  if (wargv && wargc >= 4 && std::wstring(wargv[1]) == L"--record-url") {
    // Every argument after the file: an address split in several shows as several.
    std::wstring all = wargv[3];
    for (int i = 4; i < wargc; ++i) all += L"|" + std::wstring(wargv[i]);
    return record_url(wargv[2], all);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
