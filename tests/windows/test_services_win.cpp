// The Win32 desktop services on real system calls (run under wine in CI, on a private X
// display): global shortcuts from synthetic key input, a combination held by another process,
// the notification-area icon and its menu, task dialogs with custom labels, the URL opener
// through a registered scheme handler, the cursor and click-through of a backend window.
//
// The same executable serves as the helper processes: "--hold-hotkey" keeps a hot key
// registered, "--record-url" is the scheme handler the URL opener starts.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/utf8.hpp"
#include "shell/core/backend.hpp"
#include "shell/win/services.hpp"
#include "shell/win/thread_poster.hpp"
#include "shell/win/win_backend.hpp"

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
  std::unique_ptr<ShortcutBackend> backend = win::make_shortcut_backend();
  std::vector<std::pair<std::string, ShortcutState>> events;
  // Pause, grabbed alone: its release, sent after a case's strokes, marks that everything
  // before it has been delivered (the hook keeps the order of the keys).
  const Accelerator sentinel{0, "Pause"};

  ShortcutRig() {
    backend->set_sink([this](const Accelerator& a, ShortcutState s) { events.emplace_back(a.code, s); });
    EXPECT_TRUE(backend->grab(sentinel));
  }
  ~ShortcutRig() { (void)backend->ungrab(sentinel); }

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
    ASSERT_TRUE(rig.backend->grab(c.accelerator));
    auto events = rig.run(c.strokes);
    std::vector<ShortcutState> states;
    for (const auto& [code, state] : events) {
      EXPECT_EQ(code, c.accelerator.code);
      states.push_back(state);
    }
    EXPECT_EQ(states, c.expected) << describe(events);
    ASSERT_TRUE(rig.backend->ungrab(c.accelerator));
    // Released: the same strokes give nothing any more.
    EXPECT_TRUE(rig.run(c.strokes).empty());
  }
}

TEST(GlobalShortcutsWin, RefusalsCarryTheirReason) {
  auto backend = win::make_shortcut_backend();
  backend->set_sink([](const Accelerator&, ShortcutState) {});
  const Accelerator taken{kModControl | kModAlt, "KeyL"};
  ASSERT_TRUE(backend->grab(taken));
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
    auto grabbed = backend->grab(c.accelerator);
    ASSERT_FALSE(grabbed) << c.accelerator.code;
    EXPECT_EQ(grabbed.error(), c.error);
  }
  ASSERT_TRUE(backend->ungrab(taken));
  auto again = backend->ungrab(taken);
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
  auto backend = win::make_shortcut_backend();
  backend->set_sink([](const Accelerator&, ShortcutState) {});
  {
    HotKeyHolder holder;
    ASSERT_TRUE(holder.start());
    auto grabbed = backend->grab(combination);
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error(), "the combination is held by another program");
    EXPECT_FALSE(backend->ungrab(combination));  // nothing was recorded
    holder.end();
  }
  ASSERT_TRUE(backend->grab(combination));
  // The probe registration is released again: the hot key is free for this thread too.
  const UINT vk = MapVirtualKeyW(0x24, MAPVK_VSC_TO_VK);
  EXPECT_TRUE(RegisterHotKey(nullptr, 9, MOD_CONTROL | MOD_ALT, vk));
  UnregisterHotKey(nullptr, 9);
  EXPECT_TRUE(backend->ungrab(combination));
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

TEST(TrayWin, TheIconIsAddedWithItsMenuAndRemoved) {
  const std::string id = "dornix-voice-" + unique_suffix();
  auto backend = win::make_tray_backend();
  std::vector<std::string> picks;
  auto made = backend->create_icon(voice_like_spec(id), [&](std::string item) { picks.push_back(std::move(item)); });
  ASSERT_TRUE(made) << made.error();
  HWND hwnd = tray_window(id);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(icon_shown(hwnd));

  // A release of either button over the icon opens the menu; a pick names the item's id.
  struct Case {
    UINT button;
    std::size_t item;
    std::string id;
  };
  const std::vector<Case> cases = {
      {WM_RBUTTONUP, 0, "voice_talk"}, {WM_LBUTTONUP, 1, "voice_open"}, {WM_RBUTTONUP, 2, "voice_quit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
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
    PostMessageW(hwnd, win::kTrayCallbackMessage, win::kTrayIconNumber, c.button);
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

TEST(TrayWin, ALeftClickOpensNoMenuWhenTheIconSaysSo) {
  const std::string id = "dornix-right-only-" + unique_suffix();
  auto spec = voice_like_spec(id);
  spec.menu_on_left_click = false;
  auto backend = win::make_tray_backend();
  auto made = backend->create_icon(spec, [](std::string) {});
  ASSERT_TRUE(made) << made.error();
  HWND hwnd = tray_window(id);
  ASSERT_NE(hwnd, nullptr);
  // The menu's own loop serves posted messages too: the marker arrives whether it opened or not.
  PostMessageW(hwnd, win::kTrayCallbackMessage, win::kTrayIconNumber, WM_LBUTTONUP);
  auto marker = win::ThreadPoster::create();
  ASSERT_TRUE(marker);
  bool reached = false;
  ASSERT_TRUE(marker->post([&] { reached = true; }));
  ASSERT_TRUE(pump_until([&] { return reached; }));
  HWND menu = FindWindowW(L"#32768", nullptr);
  const bool open = menu && IsWindowVisible(menu);
  if (open) EndMenu();
  EXPECT_FALSE(open);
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
      auto buttons = poll_for([&] {
        auto b = buttons_of(dialog);
        return b.size() >= c.buttons.place_list().size() ? std::optional(b) : std::nullopt;
      });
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

// ---- the cursor and click-through ----------------------------------------------------------

TEST(BackendWin, CursorAndClickThrough) {
  auto backend = win::make_win_backend();
  NativeWindowConfig config;
  config.spec.label = "mascot";
  config.spec.title = "Dornix mascot " + unique_suffix();
  config.spec.decorations = false;
  config.spec.alwaysOnTop = true;
  config.spec.x = 200;
  config.spec.y = 200;
  config.spec.width = 160;
  config.spec.height = 120;
  auto window = backend->create_window(config, NativeWindowEvents{});
  ASSERT_TRUE(window);
  HWND hwnd = FindWindowW(L"DornixWindow", base::widen(config.spec.title).c_str());
  ASSERT_NE(hwnd, nullptr);
  pump_until([] { return false; }, 300ms);  // let the window reach the screen

  ASSERT_TRUE(SetCursorPos(231, 247));
  auto cursor = backend->cursor_position();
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
  if (wargv && wargc >= 4 && std::wstring(wargv[1]) == L"--record-url") {
    // Every argument after the file: an address split in several shows as several.
    std::wstring all = wargv[3];
    for (int i = 4; i < wargc; ++i) all += L"|" + std::wstring(wargv[i]);
    return record_url(wargv[2], all);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
