#pragma once
// Registers one of this program's window classes; one that an earlier call left registered
// counts as done.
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

}  // namespace dornix::shell::win
