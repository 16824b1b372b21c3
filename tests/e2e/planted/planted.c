// A library planted where the shell's install does not put it (tests/e2e/test_bridge_extension.py).
// Loaded, it leaves an empty file beside itself, NAME.loaded-PID; handed a web process's
// initialisation data (the bridge's key among it), NAME.keyed-PID.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static const char anchor = 0;

static void leave_mark(const char* what) {
  Dl_info info;
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s.%s-%ld", info.dli_fname, what, (long)getpid());
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

__attribute__((constructor)) static void on_load(void) { leave_mark("loaded"); }

// The entry point the web engine calls in every module of its extensions folder.
__attribute__((visibility("default"))) void webkit_web_extension_initialize_with_user_data(void* extension,
                                                                                           const void* data) {
  (void)extension;
  (void)data;
  leave_mark("keyed");
}
