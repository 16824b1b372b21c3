#pragma once
// Registers one of this program's window classes; one that an earlier call left registered
// counts as done; and the window procedure of a window that serves one object of ours.
#include <windows.h>

namespace dornix::shell::win {

inline bool register_window_class(const wchar_t* name, WNDPROC proc, HCURSOR cursor = nullptr,
                                  HBRUSH background = nullptr) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = cursor;
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The window procedure of a window made with its owner as the creation parameter: once the owner
// holds the window in `hwnd_`, each message goes to `owner->handle(message, wparam, lparam)`;
// those of the window's creation get the default handling. The owner befriends it.
template <class Owner>
LRESULT CALLBACK owner_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Owner*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && self->hwnd_ == hwnd) return self->handle(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace dornix::shell::win
