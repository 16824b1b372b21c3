#pragma once
// The real window system: GTK 3 and WebKitGTK on the GLib main loop, under X11.
#include <memory>

#include "shell/core/window_system.hpp"

typedef struct _GtkWindow GtkWindow;

namespace dornix::shell::gtk {

// Initialises GTK on the calling thread (the main thread from then on) with the program's
// arguments, which GTK may consume. Null when no display can be opened.
std::unique_ptr<WindowSystem> make_gtk_window_system(int* argc, char*** argv);

// The GTK window behind a window of this window system (for dialogs and other services that
// need an owner), or null for another window system's window or a destroyed one.
GtkWindow* native_gtk_window(NativeWindow& window);

}  // namespace dornix::shell::gtk
