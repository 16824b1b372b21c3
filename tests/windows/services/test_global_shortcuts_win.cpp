// The global shortcuts on real system calls: synthetic key input through the driver's hook, a
// hook thread held up, what the window in front sees of a grabbed Alt or Win combination, and
// a combination that another process holds as its hot key.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "services_rig.hpp"
#include "shell/win/services.hpp"

using namespace std::chrono_literals;
using namespace dornix::shell;
using namespace dornix::test;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

// One synthetic key stroke, by scan code (the physical key) unless only a virtual key is given.
struct Stroke {
  WORD vk;
  WORD scan;  // 0xE0xx: an extended key; with `text`, the character
  bool up;
  bool text = false;  // a character typed as text, no key
};

Stroke down(WORD vk, WORD scan) { return {vk, scan, false}; }
Stroke up(WORD vk, WORD scan) { return {vk, scan, true}; }
Stroke typed(wchar_t c, bool up) { return {0, static_cast<WORD>(c), up, true}; }

void send(const std::vector<Stroke>& strokes) {
  std::vector<INPUT> inputs;
  for (const auto& s : strokes) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = s.vk;
    in.ki.wScan = static_cast<WORD>(s.scan & 0xFF);
    in.ki.dwFlags = (s.up ? KEYEVENTF_KEYUP : 0) | ((s.scan & 0xE000) ? KEYEVENTF_EXTENDEDKEY : 0);
    if (s.scan != 0 && s.vk == 0) in.ki.dwFlags |= KEYEVENTF_SCANCODE;
    if (s.text) {
      in.ki.wScan = s.scan;
      in.ki.dwFlags = KEYEVENTF_UNICODE | (s.up ? KEYEVENTF_KEYUP : 0);
    }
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

using Fired = std::pair<Accelerator, ShortcutState>;

std::string describe(const std::vector<Fired>& events) {
  std::string out;
  for (const auto& [a, state] : events)
    out += std::to_string(a.modifiers) + "+" + a.code + (state == ShortcutState::Pressed ? " down; " : " up; ");
  return out;
}

struct ShortcutRig {
  std::unique_ptr<ShortcutDriver> driver = win::make_shortcut_driver();
  std::vector<std::pair<std::string, ShortcutState>> events;
  std::vector<Fired> fired;  // the last run's, with their modifiers
  // Pause, grabbed alone: its release, sent after a case's strokes, marks that everything
  // before it has been delivered (the hook keeps the order of the keys).
  const Accelerator sentinel{0, "Pause"};

  ShortcutRig() {
    driver->set_sink([this](const Accelerator& a, ShortcutState s) {
      events.emplace_back(a.code, s);
      if (a != sentinel) fired.emplace_back(a, s);
    });
    EXPECT_TRUE(driver->grab(sentinel));
  }
  ~ShortcutRig() { (void)driver->ungrab(sentinel); }

  // The strokes' events, the sentinel's left out.
  std::vector<std::pair<std::string, ShortcutState>> run(const std::vector<Stroke>& strokes) {
    events.clear();
    fired.clear();
    send(strokes);
    send({down(VK_PAUSE, 0x45), up(VK_PAUSE, 0x45)});
    const bool seen = iterate_until(
        [&] {
          return !events.empty() &&
                 events.back() == std::pair<std::string, ShortcutState>{"Pause", ShortcutState::Released};
        },
        kWait);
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
      // Its scan code field holds the character, here K's scan code.
      {"a character typed as text",
       {kModAlt, "KeyK"},
       {down(kAlt, kAltScan), typed(L'%', false), typed(L'%', true), up(kAlt, kAltScan)},
       {}},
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

// Alt+K and Alt+Shift+K on the same K: a key's repeats and its release belong to the
// combination its press fired, or to none when the press went on to the window, whatever
// modifier is pressed or let go while it is held. Each run starts with a fresh driver; after
// it, both combinations give their press and release again.
TEST(GlobalShortcutsWin, TwoCombinationsOnOneKeyEachGetTheirOwnPressAndRelease) {
  const auto P = ShortcutState::Pressed;
  const auto R = ShortcutState::Released;
  const WORD k = 'K', kScan = 0x25;
  const Accelerator alt_k{kModAlt, "KeyK"}, alt_shift_k{kModAlt | kModShift, "KeyK"};
  struct Case {
    const char* name;
    std::vector<Stroke> strokes;
    std::vector<Fired> expected;
  };
  const std::vector<Case> cases = {
      {"Shift pressed while K is held",
       {down(kAlt, kAltScan), down(k, kScan), down(kShift, kShiftScan), down(k, kScan), down(k, kScan), up(k, kScan),
        up(kShift, kShiftScan), up(kAlt, kAltScan)},
       {{alt_k, P}, {alt_k, R}}},
      {"Shift let go while K is held",
       {down(kAlt, kAltScan), down(kShift, kShiftScan), down(k, kScan), up(kShift, kShiftScan), down(k, kScan),
        down(k, kScan), up(k, kScan), up(kAlt, kAltScan)},
       {{alt_shift_k, P}, {alt_shift_k, R}}},
      {"K held before Alt",
       {down(k, kScan), down(kAlt, kAltScan), down(k, kScan), down(k, kScan), up(k, kScan), up(kAlt, kAltScan)},
       {}},
      {"by scan code alone, Shift pressed while K is held",
       {down(0, kAltScan), down(0, kScan), down(0, kShiftScan), down(0, kScan), up(0, kScan), up(0, kShiftScan),
        up(0, kAltScan)},
       {{alt_k, P}, {alt_k, R}}},
  };
  const std::vector<Stroke> alt_k_strokes = {down(kAlt, kAltScan), down(k, kScan), up(k, kScan), up(kAlt, kAltScan)};
  const std::vector<Stroke> alt_shift_k_strokes = {down(kAlt, kAltScan), down(kShift, kShiftScan), down(k, kScan),
                                                   up(k, kScan),         up(kShift, kShiftScan),   up(kAlt, kAltScan)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRig rig;
    ASSERT_TRUE(rig.driver->grab(alt_k));
    ASSERT_TRUE(rig.driver->grab(alt_shift_k));
    rig.run(c.strokes);
    EXPECT_EQ(rig.fired, c.expected) << describe(rig.fired);
    rig.run(alt_shift_k_strokes);
    EXPECT_EQ(rig.fired, (std::vector<Fired>{{alt_shift_k, P}, {alt_shift_k, R}})) << describe(rig.fired);
    rig.run(alt_k_strokes);
    EXPECT_EQ(rig.fired, (std::vector<Fired>{{alt_k, P}, {alt_k, R}})) << describe(rig.fired);
    ASSERT_TRUE(rig.driver->ungrab(alt_k));
    ASSERT_TRUE(rig.driver->ungrab(alt_shift_k));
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
  ASSERT_TRUE(iterate_until([] { return (GetAsyncKeyState(kCtrl) & 0x8000) != 0; }, kWait));  // past the hooks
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
  const bool first_again = wait_until(
      [&] {
        const int seen = watcher.seen();
        EXPECT_EQ(rig.run(alt_k_strokes), pressed_and_released);
        return watcher.seen() == seen;
      },
      kWait);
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
  // Another program's window on the desktop may have taken the front since the last keys: the
  // window takes it back before the next, and says who had it.
  bool take_front() {
    if (in_front()) return true;
    if (HWND other = GetForegroundWindow(); other != hwnd && other != reported_) {
      reported_ = other;
      wchar_t title[128] = L"";
      GetWindowTextW(other, title, 128);
      DWORD pid = 0;
      GetWindowThreadProcessId(other, &pid);
      std::fprintf(stderr, "the test's window had lost the front to \"%s\" (process %lu)\n",
                   base::narrow(title).c_str(), static_cast<unsigned long>(pid));
    }
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    return in_front();
  }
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
  HWND reported_ = nullptr;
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
  ASSERT_TRUE(iterate_until([&] { return front.in_front(); }, kWait)) << "the test's window never came to the front";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRig rig;
    if (c.accelerator) ASSERT_TRUE(rig.driver->grab(*c.accelerator));
    ASSERT_TRUE(iterate_until([&] { return front.take_front(); }, kWait)) << "the test's window lost the front";
    front.keys.clear();
    front.menu_activations = 0;
    auto events = rig.run(c.strokes);
    // The modifier is the first key to reach the window; wine passes one sent by scan code
    // alone on without its virtual key.
    ASSERT_TRUE(iterate_until([&] { return !front.keys.empty() && front.released(front.keys.front().vk); }, kWait))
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

// What the window in front saw of one Alt combination: the grabbed key not at all, and Alt's
// release masked (behind the unassigned key 0xE8), so no menu bar opened.
void expect_clean_alt_combination(const FrontWindow& front, WORD key) {
  ASSERT_TRUE(iterate_until([&] { return !front.keys.empty() && front.released(front.keys.front().vk); }, kWait))
      << "Alt's release never came; the window saw " << front.describe();
  const WPARAM alt = front.keys.front().vk;
  const auto& keys = front.keys;
  const auto alt_up =
      std::find_if(keys.begin(), keys.end(), [&](const FrontWindow::Key& k) { return k.vk == alt && k.up; });
  const auto at = static_cast<std::size_t>(alt_up - keys.begin());
  EXPECT_TRUE(at >= 2 && keys[at - 2].vk == 0xE8 && !keys[at - 2].up && keys[at - 1].vk == 0xE8 && keys[at - 1].up)
      << "Alt's release went out unmasked: " << front.describe();
  EXPECT_FALSE(front.seen_alone(alt)) << front.describe();
  EXPECT_EQ(front.menu_activations, 0) << front.describe();
  EXPECT_FALSE(
      std::any_of(front.keys.begin(), front.keys.end(), [&](const FrontWindow::Key& k) { return k.vk == key; }))
      << "the grabbed key reached the window: " << front.describe();
  EXPECT_EQ(GetAsyncKeyState(VK_MENU) & 0x8000, 0) << "Alt is held still";
}

// Two combinations on one key, one of them left pressed by a modifier that changed while the
// key was held: the next real press of either is a press, not a repeat, and its Alt's release
// goes out masked.
TEST(GlobalShortcutsWin, APressAfterAReleaseIsNeverARepeat) {
  const auto P = ShortcutState::Pressed;
  const auto R = ShortcutState::Released;
  const WORD k = 'K', kScan = 0x25;
  const Accelerator alt_k{kModAlt, "KeyK"}, alt_shift_k{kModAlt | kModShift, "KeyK"};
  const std::vector<Stroke> alt_k_strokes = {down(kAlt, kAltScan), down(k, kScan), up(k, kScan), up(kAlt, kAltScan)};
  const std::vector<Stroke> alt_shift_k_strokes = {down(kAlt, kAltScan), down(kShift, kShiftScan), down(k, kScan),
                                                   up(k, kScan),         up(kShift, kShiftScan),   up(kAlt, kAltScan)};
  struct Case {
    const char* name;
    std::vector<Stroke> before;
  };
  const std::vector<Case> cases = {
      {"Shift pressed while K was held",
       {down(kAlt, kAltScan), down(k, kScan), down(kShift, kShiftScan), down(k, kScan), up(k, kScan),
        up(kShift, kShiftScan), up(kAlt, kAltScan)}},
      {"Shift let go while K was held",
       {down(kAlt, kAltScan), down(kShift, kShiftScan), down(k, kScan), up(kShift, kShiftScan), down(k, kScan),
        up(k, kScan), up(kAlt, kAltScan)}},
  };
  FrontWindow front;
  ASSERT_NE(front.hwnd, nullptr);
  ASSERT_TRUE(iterate_until([&] { return front.in_front(); }, kWait)) << "the test's window never came to the front";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRig rig;
    ASSERT_TRUE(rig.driver->grab(alt_k));
    ASSERT_TRUE(rig.driver->grab(alt_shift_k));
    rig.run(c.before);
    for (const auto& [accelerator, strokes] :
         {std::pair{alt_shift_k, alt_shift_k_strokes}, std::pair{alt_k, alt_k_strokes}}) {
      SCOPED_TRACE(accelerator.modifiers);
      ASSERT_TRUE(iterate_until([&] { return front.take_front(); }, kWait)) << "the test's window lost the front";
      front.keys.clear();
      front.menu_activations = 0;
      rig.run(strokes);
      EXPECT_EQ(rig.fired, (std::vector<Fired>{{accelerator, P}, {accelerator, R}})) << describe(rig.fired);
      expect_clean_alt_combination(front, k);
    }
    ASSERT_TRUE(rig.driver->ungrab(alt_k));
    ASSERT_TRUE(rig.driver->ungrab(alt_shift_k));
  }
}

// The handler of Alt+K ungrabs it on its press, as the cancel key's does, while K is still
// down: the window in front gets neither K's release without its press nor Alt alone, and
// the sink hears nothing more of the combination. When it was the last one grabbed, the hook
// leaves the desktop once the keys are up, and a new grab works.
TEST(GlobalShortcutsWin, AHandlerThatUngrabsItsCombinationLeavesTheWindowNoStrayRelease) {
  const auto P = ShortcutState::Pressed;
  const auto R = ShortcutState::Released;
  const WORD k = 'K', kScan = 0x25;
  const Accelerator alt_k{kModAlt, "KeyK"};
  struct Case {
    const char* name;
    bool another_grabbed;
    std::vector<Stroke> after_press;
  };
  const std::vector<Case> cases = {
      {"another combination still grabbed", true, {up(k, kScan), up(kAlt, kAltScan)}},
      {"the last combination", false, {up(k, kScan), up(kAlt, kAltScan)}},
      {"the last combination, Alt let go first", false, {up(kAlt, kAltScan), up(k, kScan)}},
  };
  FrontWindow front;
  ASSERT_NE(front.hwnd, nullptr);
  ASSERT_TRUE(iterate_until([&] { return front.in_front(); }, kWait)) << "the test's window never came to the front";
  const Accelerator other{0, "F9"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = win::make_shortcut_driver();
    std::vector<Fired> fired;
    std::optional<bool> ungrabbed;
    driver->set_sink([&](const Accelerator& a, ShortcutState s) {
      fired.emplace_back(a, s);
      if (a == alt_k && s == P && !ungrabbed) ungrabbed = driver->ungrab(alt_k).has_value();
    });
    const auto before = threads_of_this_process();
    ASSERT_TRUE(driver->grab(alt_k));
    const auto after = threads_of_this_process();
    std::vector<DWORD> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    ASSERT_EQ(started.size(), 1u);
    if (c.another_grabbed) ASSERT_TRUE(driver->grab(other));
    ASSERT_TRUE(iterate_until([&] { return front.take_front(); }, kWait)) << "the test's window lost the front";
    front.keys.clear();
    front.menu_activations = 0;

    send({down(kAlt, kAltScan), down(k, kScan)});
    ASSERT_TRUE(iterate_until([&] { return ungrabbed.has_value(); }, kWait)) << "the press never came";
    EXPECT_TRUE(*ungrabbed);
    send(c.after_press);
    // F8, grabbed by nobody, comes behind the strokes: once the window has it, they are through.
    send({down(VK_F8, 0x42), up(VK_F8, 0x42)});
    ASSERT_TRUE(iterate_until([&] { return front.released(VK_F8); }, kWait)) << front.describe();
    expect_clean_alt_combination(front, k);
    EXPECT_EQ(fired, (std::vector<Fired>{{alt_k, P}})) << describe(fired);

    if (c.another_grabbed) {
      ASSERT_TRUE(driver->ungrab(other));
      continue;
    }
    const bool hook_gone = iterate_until(
        [&] {
          const auto now = threads_of_this_process();
          return !std::binary_search(now.begin(), now.end(), started.front());
        },
        kWait);
    EXPECT_TRUE(hook_gone) << "the hook stays on the desktop with nothing grabbed";
    fired.clear();
    ungrabbed = false;  // the new grab's handler keeps it
    ASSERT_TRUE(driver->grab(alt_k));
    send({down(kAlt, kAltScan), down(k, kScan), up(k, kScan), up(kAlt, kAltScan)});
    EXPECT_TRUE(iterate_until([&] { return fired.size() >= 2; }, kWait)) << describe(fired);
    EXPECT_EQ(fired, (std::vector<Fired>{{alt_k, P}, {alt_k, R}})) << describe(fired);
    ASSERT_TRUE(driver->ungrab(alt_k));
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

}  // namespace

namespace dornix::test {

// The process HotKeyHolder starts.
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

}  // namespace dornix::test
