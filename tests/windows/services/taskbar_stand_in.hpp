#pragma once
// What the notification-area tests share: a stand-in for the taskbar, and a record of the
// messages let in from below.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "import_patch.hpp"

namespace dornix::test {

// A stand-in for the taskbar, found before the real one: the first top-level window of the
// taskbar's class is where the system's notification-icon calls go. Wine's shell hands each
// call over as WM_COPYDATA with the call's number in dwData and its data (hWnd, uID, ...) in
// wine's own layout; the stand-in answers as a taskbar that is not there yet until it "starts".
// One made after another is the taskbar restarted: it knows nothing of the calls before.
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
  Taskbar(const Taskbar&) = delete;
  Taskbar& operator=(const Taskbar&) = delete;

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

// Wine's layout of the data: the window, number, flags and callback message (4 bytes each),
// the tip (128 characters), state, state mask, the balloon's text (256 characters), then the
// version.
inline constexpr std::size_t kBalloonTextAt = 4 * 4 + 128 * 2 + 2 * 4;
inline constexpr std::size_t kVersionAt = kBalloonTextAt + 256 * 2;

inline UINT version_in(const std::vector<BYTE>& data) {
  UINT version = 0;
  if (data.size() >= kVersionAt + sizeof version) std::memcpy(&version, data.data() + kVersionAt, sizeof version);
  return version;
}

inline std::wstring balloon_text_in(const std::vector<BYTE>& data) {
  if (data.size() < kVersionAt) return {};
  wchar_t text[256];
  std::memcpy(text, data.data() + kBalloonTextAt, sizeof text);
  text[255] = L'\0';
  return text;
}

// The calls this executable makes to ChangeWindowMessageFilter while it lives: message, action.
// Wine keeps no such filter, so the call is what is looked at.
class MessageFilterCalls {
 public:
  MessageFilterCalls() : patch_("user32.dll", "ChangeWindowMessageFilter", reinterpret_cast<const void*>(&record)) {
    seen.clear();
    active_ = &patch_;
  }
  ~MessageFilterCalls() { active_ = nullptr; }
  bool active() const { return patch_.active(); }

  static inline std::vector<std::pair<UINT, DWORD>> seen;

 private:
  static BOOL WINAPI record(UINT message, DWORD action) {
    seen.emplace_back(message, action);
    using Filter = BOOL(WINAPI*)(UINT, DWORD);
    return active_ ? active_->original<Filter>()(message, action) : TRUE;
  }
  ImportPatch patch_;
  static inline ImportPatch* active_ = nullptr;
};

}  // namespace dornix::test
