/*
 * Starts GTK and offers the shell its window system as one object that mostly passes requests on.
 * The factory settles the Wayland question from the environment, opens the display, and only then
 * constructs the object, whose constructor reads that display. Running, quitting and posting go to
 * the shared MainLoop, while monitor and pointer queries go to the free functions with the default
 * display. Windows receive the same shared state, and their creation and the display queries are
 * checked to be on the main thread.
 */
#include "shell/gtk/gtk_window_system.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdlib>
#include <cstring>

#include "shell/core/main_thread.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/services.hpp"

namespace dornix::shell::gtk {

namespace {

bool env_is(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set != nullptr && std::strcmp(set, value) == 0;
}

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr && *set != '\0';
}

class GtkWindowSystem final : public WindowSystem {
 public:
  explicit GtkWindowSystem(bool wayland_session) : wayland_(wayland_session) {
    // MainLoop records the thread that creates it as the main one, so the thread checks below
    // already work before run() is called.
    shared_->loop = std::make_shared<MainLoop>();
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
    // This can only raise the flag. An X11 display opened under a Wayland session keeps the true
    // that was passed in.
    if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) wayland_ = true;
#endif
    (void)display;
  }

  ~GtkWindowSystem() override = default;

  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    register_uri_scheme(scheme, std::move(handler));
  }

  int run(std::function<void()> on_ready) override { return shared_->loop->run(std::move(on_ready)); }
  void quit(int exit_code) override { shared_->loop->quit(exit_code); }
  bool post(std::function<void()> task) override { return shared_->loop->post(std::move(task)); }
  bool is_main_thread() const override { return shared_->loop->is_main_thread(); }

  base::Expected<std::unique_ptr<NativeWindow>> create_window(NativeWindowConfig config,
                                                              NativeWindowEvents events) override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    return std::make_unique<GtkNativeWindow>(shared_, std::move(config), std::move(events));
  }

  std::optional<Monitor> primary_monitor() const override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // display.
    return gtk::primary_monitor(gdk_display_get_default());
  }
  std::vector<Monitor> available_monitors() const override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    return all_monitors(gdk_display_get_default());
  }
  std::optional<PhysicalPosition> cursor_position() const override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    return pointer_position(gdk_display_get_default());
  }
  bool is_wayland() const override {
    DORNIX_ON_MAIN_THREAD(is_main_thread());
    return wayland_;
  }

 private:
  // Shared ownership keeps the loop and the label map valid for a window that outlives this
  // object.
  std::shared_ptr<WindowSystemShared> shared_ = std::make_shared<WindowSystemShared>();
  bool wayland_;
};

}  // namespace

std::unique_ptr<WindowSystem> make_gtk_window_system(int* argc, char*** argv) {
  // Decided before GTK picks its display: a Wayland session offers no floating windows or
  // global shortcuts, whichever display GTK then opens.
  const bool wayland_session = env_is("XDG_SESSION_TYPE", "wayland") || env_set("WAYLAND_DISPLAY");
  // X11 first (XWayland under a Wayland session): click-through and key grabs are X11 work.
  gdk_set_allowed_backends("x11,*");
  // Unlike gtk_init(), this reports a display that cannot be opened instead of ending the process.
  if (!gtk_init_check(argc, argv)) return nullptr;
  return std::make_unique<GtkWindowSystem>(wayland_session);
}

GtkWindow* native_gtk_window(NativeWindow& window) {
  auto* ours = dynamic_cast<GtkNativeWindow*>(&window);
  return ours == nullptr ? nullptr : ours->gtk_window();
}

}  // namespace dornix::shell::gtk
