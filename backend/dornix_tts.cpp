// Stand-in for the speech program: the shell only hands its path to the backend.
#include <cstdio>

int main() {
  std::puts("usage: dornix-tts (stand-in speech program; it does nothing)");
  return 0;
}
