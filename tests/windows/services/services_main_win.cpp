// The desktop services' tests, and the helper processes they start, in one executable:
// "--hold-hotkey" keeps a hot key registered, "--record-url" is the scheme handler the URL
// opener starts, "--declare-dpi" watches the DPI awareness a fresh process's first window system
// declares.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>

#include "services_rig.hpp"

int main(int argc, char** argv) {
  namespace test = dornix::test;
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv && wargc == 4 && std::wstring(wargv[1]) == L"--hold-hotkey") return test::hold_hotkey(wargv[2], wargv[3]);
  if (wargv && wargc == 2 && std::wstring(wargv[1]) == L"--declare-dpi") return test::declare_dpi::run();
  if (wargv && wargc >= 4 && std::wstring(wargv[1]) == L"--record-url") {
    // Every argument after the file: an address split in several shows as several.
    std::wstring all = wargv[3];
    for (int i = 4; i < wargc; ++i) all += L"|" + std::wstring(wargv[i]);
    return test::record_url(wargv[2], all);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
