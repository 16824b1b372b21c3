// Holds wine's desktop for a run of the Windows tests (tools/test-windows.sh). The desktop's
// process starts from the first program that needs it, with that program's output as its own,
// and ends only once the desktop has been idle for a moment: started from a test, it would keep
// that test's output open, and ctest waiting, until every other test had left the desktop. Here
// it starts with the holder's output and stays until the holder ends: at the end of its input.
//   dornix-desktop-holder.exe < INPUT     prints "ready" once the desktop is up
#include <windows.h>

#include <cstdio>

int main() {
  if (!GetDesktopWindow()) return 1;
  std::puts("ready");
  std::fflush(stdout);
  char buffer[64];
  DWORD got = 0;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {}
  return 0;
}
