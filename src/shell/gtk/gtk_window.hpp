#pragma once
// A native window: a GtkWindow holding one WebKitWebView.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shell/core/window_system.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/services.hpp"

namespace dornix::shell::gtk {

class GtkNativeWindow;

// What the window system's windows share. Main thread only, apart from the loop.
struct WindowSystemShared {
  std::shared_ptr<MainLoop> loop;
  std::map<std::string, GtkNativeWindow*> windows;  // by label, for owner windows
};

class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(std::shared_ptr<WindowSystemShared> shared, NativeWindowConfig config, NativeWindowEvents events);
  ~GtkNativeWindow() override;
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  void navigate(const std::string& url) override;
  std::string current_url() const override;
  void deliver_event(std::string delivery) override;

  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void set_position(PhysicalPosition position) override;
  void set_size(PhysicalSize size) override;
  void set_ignore_cursor_events(bool ignore) override;
  void start_dragging() override;
  void toggle_maximize() override;
  void close() override;
  void destroy() override;

  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  bool is_fullscreen() const override;
  bool is_decorated() const override;
  bool is_resizable() const override;
  bool is_always_on_top() const override;
  std::string title() const override;
  PhysicalPosition inner_position() const override;
  PhysicalPosition outer_position() const override;
  PhysicalSize inner_size() const override;
  PhysicalSize outer_size() const override;
  double scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;

  GtkWindow* gtk_window() const { return window_; }

 private:
  void build_window();
  void build_web_view();
  void connect_signals();
  void disconnect_signals();
  void request_close();
  void apply_size_hints(int width, int height);  // logical pixels
  GdkWindowState window_state() const;
  int scale() const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  void release_held_navigation();
  void note_calling_page();
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static void on_zoom_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer self);

  std::shared_ptr<WindowSystemShared> shared_;
  NativeWindowConfig config_;
  NativeWindowEvents events_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for tasks posted by the window

  GtkWindow* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // our reference
  std::shared_ptr<BridgeChannel> bridge_;
  // The address of the view's current document: the committed one while a load is under way.
  std::string page_url_;

  bool resizable_ = true;
  bool always_on_top_ = false;
  bool ignore_cursor_events_ = false;
  bool active_ = false;
  bool configured_ = false;
  GdkRectangle last_configure_{};
  guint last_button_ = 0;
  guint32 last_button_time_ = GDK_CURRENT_TIME;
  gint64 last_crash_reload_us_ = 0;  // monotonic time of the last reload after a crash
  // Navigations asked for before the view's first page has committed wait here, the latest
  // only: loads stacked onto a view whose web process is still starting can leave it stuck.
  bool first_load_settled_ = false;
  std::optional<std::string> held_url_;
};

}  // namespace dornix::shell::gtk
