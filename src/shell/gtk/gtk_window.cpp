#include "shell/gtk/gtk_window.hpp"
#include "base/log.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include "shell/core/main_thread.hpp"
#include "shell/gtk/services.hpp"
#include "shell/ipc/bridge.hpp"

namespace dornix::shell::gtk {

namespace {

constexpr gint64 kCrashReloadPauseUs = 10 * G_USEC_PER_SEC;
constexpr double kZoomStep = 1.1, kZoomMin = 0.25, kZoomMax = 5.0;
constexpr int kNoMaximum = G_MAXSHORT;  // X11 sizes are 16-bit

int logical(double value) { return static_cast<int>(std::lround(value)); }

int to_logical(std::int64_t physical, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / scale));
}

PhysicalSize physical_size(int width, int height, int scale) {
  return {static_cast<std::uint32_t>(std::max(width, 0) * scale),
          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

GdkMonitor* monitor_for(GdkDisplay* display, std::optional<double> x, std::optional<double> y) {
  if (display == nullptr) return nullptr;
  if (x || y) {
    if (GdkMonitor* at = gdk_display_get_monitor_at_point(display, logical(x.value_or(0)), logical(y.value_or(0)))) {
      return at;
    }
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Keeps the initial size (and a given position) inside the monitor's work area, less the margin.
void prevent_overflow(const WindowSpec& spec, double& width, double& height, std::optional<double>& x,
                      std::optional<double>& y) {
  if (!spec.prevent_overflow) return;
  double margin_w = 0, margin_h = 0;
  if (const bool* on = std::get_if<bool>(&*spec.prevent_overflow)) {
    if (!*on) return;
  } else {
    const auto& margin = std::get<LogicalSize>(*spec.prevent_overflow);
    margin_w = std::max(margin.width, 0.0);
    margin_h = std::max(margin.height, 0.0);
  }
  GdkMonitor* monitor = monitor_for(gdk_display_get_default(), x, y);
  if (monitor == nullptr) return;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const double room_w = std::max(work.width - margin_w, 1.0), room_h = std::max(work.height - margin_h, 1.0);
  width = std::min(width, room_w);
  height = std::min(height, room_h);
  if (x) x = std::clamp(*x, static_cast<double>(work.x), work.x + room_w - width);
  if (y) y = std::clamp(*y, static_cast<double>(work.y), work.y + room_h - height);
}

template <typename F>
F copy_of(const F& callback) {
  return callback;  // the window may be deleted by the callback it is running
}

// Runs a callback of the core from a GTK signal: an exception must not unwind through
// GTK's C frames, so it ends the callback alone and `fallback` stands for its result.
template <typename R, typename... Args>
R call_guarded(const char* what, R fallback, const std::function<R(Args...)>& callback, Args... args) {
  if (!callback) return fallback;
  try {
    return callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    base::log("shell", std::string(what) + " handler failed: " + e.what());
  } catch (...) {
    base::log("shell", std::string(what) + " handler failed");
  }
  return fallback;
}

template <typename... Args>
void call_guarded(const char* what, const std::function<void(Args...)>& callback, Args... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    base::log("shell", std::string(what) + " handler failed: " + e.what());
  } catch (...) {
    base::log("shell", std::string(what) + " handler failed");
  }
}

constexpr const char* kLabelKey = "dornix-window-label";

// The engine's menu offers no way to open something in the engine itself: "Open Link" would take
// the window away from its page (a link aimed at a new window among them), and every "in New
// Window" item has no window to open (on_create). A click on the link does what the link says;
// the other items stay.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  static constexpr WebKitContextMenuAction kOpening[] = {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
                                                         WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                                                         WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
                                                         WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
                                                         WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
                                                         WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW};
  std::vector<WebKitContextMenuItem*> opening;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (std::ranges::find(kOpening, webkit_context_menu_item_get_stock_action(item)) != std::end(kOpening))
      opening.push_back(item);
  }
  for (auto* item : opening) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu at all
}

// A script dialog the page waits on. The answer may come from any thread; WebKit is touched
// on the main thread only, and never inside the signal that brought the dialog: WebKit forgets
// a dialog once it is closed, and still releases it when the signal returns. One never
// answered closes as cancelled.
class ScriptDialogHold {
 public:
  ScriptDialogHold(std::shared_ptr<MainLoop> loop, WebKitScriptDialog* dialog)
      : loop_(std::move(loop)), dialog_(webkit_script_dialog_ref(dialog)) {}
  ScriptDialogHold(const ScriptDialogHold&) = delete;
  ScriptDialogHold& operator=(const ScriptDialogHold&) = delete;
  ~ScriptDialogHold() { answer(false); }

  void answer(bool confirmed) {
    WebKitScriptDialog* dialog = dialog_.exchange(nullptr);
    if (dialog == nullptr) return;
    auto finish = [dialog, confirmed] {
      if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, confirmed ? TRUE : FALSE);
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    };
    loop_->post(std::move(finish));  // once the loop has ended the page is gone as well
  }

 private:
  std::shared_ptr<MainLoop> loop_;
  std::atomic<WebKitScriptDialog*> dialog_;
};

}  // namespace

GtkWindow* window_labelled(const std::string& label) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
    auto* candidate = static_cast<GtkWindow*>(l->data);
    const auto* named = static_cast<const char*>(g_object_get_data(G_OBJECT(candidate), kLabelKey));
    if (named != nullptr && label == named) found = candidate;
  }
  g_list_free(toplevels);
  return found;
}

GtkNativeWindow::GtkNativeWindow(std::shared_ptr<WindowSystemShared> shared, NativeWindowConfig config,
                                 NativeWindowEvents events)
    : shared_(std::move(shared)), config_(std::move(config)), events_(std::move(events)) {
  build_window();
  build_web_view();
  connect_signals();
  shared_->windows[config_.spec.label] = this;
  if (!config_.start_url.empty()) webkit_web_view_load_uri(view_, config_.start_url.c_str());
  if (config_.spec.visible) gtk_widget_show(GTK_WIDGET(window_));
}

GtkNativeWindow::~GtkNativeWindow() {
  alive_.reset();
  if (bridge_) bridge_->detach();  // its pages' sockets call into this window
  if (window_ != nullptr) {
    disconnect_signals();
    auto found = shared_->windows.find(config_.spec.label);
    if (found != shared_->windows.end() && found->second == this) shared_->windows.erase(found);
    GtkWidget* widget = GTK_WIDGET(window_);
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(widget);
  }
  if (content_ != nullptr) g_object_unref(content_);
}

void GtkNativeWindow::build_window() {
  const WindowSpec& spec = config_.spec;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_set_data_full(G_OBJECT(window_), kLabelKey, g_strdup(spec.label.c_str()), g_free);
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_decorated(window_, spec.decorations);
  resizable_ = spec.resizable;  // carried out by apply_size_hints()
  gtk_window_set_deletable(window_, spec.closable);
  gtk_window_set_skip_taskbar_hint(window_, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec.skip_taskbar);
  gtk_window_set_focus_on_map(window_, spec.focus);
  gtk_window_set_accept_focus(window_, spec.focusable);
  always_on_top_ = spec.always_on_top;
  gtk_window_set_keep_above(window_, spec.always_on_top);
  if (!spec.always_on_top && spec.always_on_bottom) gtk_window_set_keep_below(window_, TRUE);
  if (spec.visible_on_all_workspaces) gtk_window_stick(window_);
  if (spec.window_classname) {
    // The only GTK 3 way to name the X window class before the window is realized.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(window_, spec.window_classname->c_str(), spec.window_classname->c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (spec.transparent) {
    GtkWidget* widget = GTK_WIDGET(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  double width = spec.width, height = spec.height;
  std::optional<double> x = spec.x, y = spec.y;
  prevent_overflow(spec, width, height, x, y);
  const int inner_width = std::max(logical(width), 1), inner_height = std::max(logical(height), 1);
  gtk_window_set_default_size(window_, inner_width, inner_height);
  apply_size_hints(inner_width, inner_height);

  if (x || y) {
    gtk_window_move(window_, logical(x.value_or(0)), logical(y.value_or(0)));
  } else if (spec.center) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }

  const auto& icon = config_.icon_rgba;
  const std::size_t icon_bytes = std::size_t{config_.icon_width} * config_.icon_height * 4;
  if (icon && icon_bytes != 0 && icon->size() == icon_bytes) {
    GBytes* bytes = g_bytes_new(icon->data(), icon->size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(config_.icon_width),
                                  static_cast<int>(config_.icon_height), static_cast<int>(config_.icon_width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  if (spec.parent) {
    auto owner = shared_->windows.find(*spec.parent);
    if (owner != shared_->windows.end() && owner->second->window_ != nullptr) {
      gtk_window_set_transient_for(window_, owner->second->window_);
    }
  }
  if (spec.maximized) gtk_window_maximize(window_);
  if (spec.fullscreen) gtk_window_fullscreen(window_);
}

// A fixed size is made with equal minimum and maximum hints, as GTK itself does, but from
// our size: GTK's own fixed-size mode (gtk_window_set_resizable) takes the web view's
// natural size, which is the size the page was last laid out at, so the window could never
// be made smaller.
void GtkNativeWindow::apply_size_hints(int width, int height) {
  const WindowSpec& spec = config_.spec;
  GdkGeometry geometry{};
  int hints = 0;
  if (!resizable_) {
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    hints = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (spec.min_width || spec.min_height) {
      geometry.min_width = logical(spec.min_width.value_or(0));
      geometry.min_height = logical(spec.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_width || spec.max_height) {
      geometry.max_width = spec.max_width ? logical(*spec.max_width) : kNoMaximum;
      geometry.max_height = spec.max_height ? logical(*spec.max_height) : kNoMaximum;
      hints |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(window_, nullptr, hints == 0 ? nullptr : &geometry, static_cast<GdkWindowHints>(hints));
}

void GtkNativeWindow::build_web_view() {
  const WindowSpec& spec = config_.spec;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, spec.devtools.value_or(false));
  webkit_settings_set_enable_javascript(settings, !spec.javascript_disabled);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  // A document restored from the back-forward cache skips the start where the bridge's
  // extension gives it its channel and the view learns its address. Kept out of the cache, a
  // page comes back from the history as a fresh load, judged by its address like any other.
  webkit_settings_set_enable_page_cache(settings, FALSE);
#ifdef DORNIX_WEBVIEW_CONSOLE
  // A debugging aid of test builds (-DDORNIX_WEBVIEW_CONSOLE=ON): the page's console on stdout.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif

  // Before the first web view starts a web process.
  const std::string& bridge_key = config_.bridge_key;
  enable_bridge_extension(bridge_key);
  content_ = webkit_user_content_manager_new();
  install_page_script(content_, config_.bridge_script);
  if (!config_.page_script.empty()) {
    WebKitUserScript* page = webkit_user_script_new(config_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, page);
    webkit_user_script_unref(page);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                       "settings", settings, "user-content-manager", content_, "is-ephemeral",
                                       static_cast<gboolean>(spec.incognito), nullptr));
  g_object_unref(settings);
  // The channel lives no longer than this window (detached when it goes): it may call into it.
  bridge_ = std::make_shared<BridgeChannel>(
      shared_->loop, view_, bridge_key,
      [this] {
        note_calling_page();
        return page_url_;
      },
      [this](BridgeCall call, const std::string& page_url, std::function<void(std::string)> reply) {
        const auto& callback = events_.on_call;
        call_guarded<BridgeCall, const std::string&, std::function<void(std::string)>>(
            "call", callback, std::move(call), page_url, std::move(reply));
      });

  if (spec.background_color) {
    const Rgba& c = *spec.background_color;
    const GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &color);
  } else if (spec.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  webkit_web_view_set_zoom_level(view_, 1.0);

  GtkWidget* view = GTK_WIDGET(view_);
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  if (spec.focus) gtk_widget_grab_focus(view);
}

void GtkNativeWindow::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect_after(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(on_zoom_changed), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(on_show_notification), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
}

void GtkNativeWindow::disconnect_signals() {
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
}

// --- signals -------------------------------------------------------------------

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto callback = copy_of(static_cast<GtkNativeWindow*>(self)->events_.on_close_requested);
  const bool keep = call_guarded("close-requested", false, callback);
  return keep ? TRUE : FALSE;  // false: GTK destroys the window
}

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  window->disconnect_signals();
  auto found = window->shared_->windows.find(window->config_.spec.label);
  if (found != window->shared_->windows.end() && found->second == window) window->shared_->windows.erase(found);
  window->window_ = nullptr;
  window->view_ = nullptr;
  if (window->content_ != nullptr) {
    g_object_unref(window->content_);
    window->content_ = nullptr;
  }
  window->bridge_->detach();
  auto callback = copy_of(window->events_.on_destroyed);
  call_guarded("destroyed", callback);
}

void GtkNativeWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return;
  const WindowSpec& spec = window->config_.spec;
  if (!spec.minimizable || !spec.maximizable || !spec.closable || !window->resizable_) {
    int functions = GDK_FUNC_ALL;  // with ALL set, the other bits name what is taken away
    if (!window->resizable_) functions |= GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE;
    if (!spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (!spec.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (!spec.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
  }
  if (window->ignore_cursor_events_) x11::set_input_passthrough(gdk_window, true);
}

// GTK puts back a full input shape while it maps a window for the first time, so a
// click-through asked for before that is applied again here.
gboolean GtkNativeWindow::on_map_event(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  if (window->ignore_cursor_events_) x11::set_input_passthrough(gtk_widget_get_window(widget), true);
  return FALSE;
}

gboolean GtkNativeWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  const GdkRectangle now{event->x, event->y, event->width, event->height};
  const GdkRectangle before = window->last_configure_;
  const bool first = !window->configured_;
  window->configured_ = true;
  window->last_configure_ = now;
  if (first) return FALSE;  // the first one is where the window starts, not a change
  const bool moved = now.x != before.x || now.y != before.y;
  const bool resized = now.width != before.width || now.height != before.height;
  std::weak_ptr<bool> alive = window->alive_;
  if (moved) {
    auto callback = copy_of(window->events_.on_moved);
    call_guarded("moved", callback);
  }
  if (resized && !alive.expired()) {
    auto callback = copy_of(window->events_.on_resized);
    call_guarded("resized", callback);
  }
  return FALSE;
}

void GtkNativeWindow::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  if (window->window_ == nullptr) return;
  const bool active = gtk_window_is_active(window->window_);
  if (active == window->active_) return;
  window->active_ = active;
  auto callback = copy_of(window->events_.on_focus_changed);
  call_guarded("focus", callback, active);
}

void GtkNativeWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  PageLoadEvent what;
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* committed = webkit_web_view_get_uri(view);
    window->page_url_ = committed == nullptr ? "" : committed;
    window->release_held_navigation();
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    what = PageLoadEvent::Started;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    what = PageLoadEvent::Finished;
  } else {
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  auto callback = copy_of(window->events_.on_page_load);
  call_guarded("page-load", callback, what, uri == nullptr ? std::string() : std::string(uri));
}

gboolean GtkNativeWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
  static_cast<GtkNativeWindow*>(self)->release_held_navigation();
  return FALSE;  // WebKit's own error page, as before
}

void GtkNativeWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  const char* label = window->config_.spec.label.c_str();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  const gint64 now = g_get_monotonic_time();
  // One reload per crash; a page that brings its process down again right away stays down
  // rather than looping.
  if (window->last_crash_reload_us_ != 0 && now - window->last_crash_reload_us_ < kCrashReloadPauseUs) {
    base::log("shell", std::string("the page of window ") + label + " " + why + " again; not reloading");
    return;
  }
  base::log("shell", std::string("the page of window ") + label + " " + why + "; reloading");
  window->last_crash_reload_us_ = now;
  std::weak_ptr<bool> alive = window->alive_;
  window->shared_->loop->post([window, alive] {
    if (alive.expired() || window->view_ == nullptr) return;
    if (webkit_web_view_get_uri(window->view_) != nullptr) {
      webkit_web_view_reload(window->view_);
    } else if (!window->config_.start_url.empty()) {
      webkit_web_view_load_uri(window->view_, window->config_.start_url.c_str());
    }
  });
}

gboolean GtkNativeWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    window->last_button_ = event->button;
    window->last_button_time_ = event->time;
  }
  return FALSE;  // the page still gets the press
}

gboolean GtkNativeWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  if (!window->config_.spec.zoom_hotkeys_enabled || window->view_ == nullptr) return FALSE;
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  const double zoom = webkit_web_view_get_zoom_level(window->view_);
  double next = zoom;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      next = std::min(zoom * kZoomStep, kZoomMax);
      break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      next = std::max(zoom / kZoomStep, kZoomMin);
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      next = 1.0;
      break;
    default:
      return FALSE;
  }
  webkit_web_view_set_zoom_level(window->view_, next);
  return TRUE;
}

void GtkNativeWindow::on_zoom_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  if (window->config_.spec.zoom_hotkeys_enabled || window->view_ == nullptr) return;
  // Without zoom hotkeys the page stays at 100 %, whatever gesture tried to change it.
  if (webkit_web_view_get_zoom_level(window->view_) != 1.0) webkit_web_view_set_zoom_level(window->view_, 1.0);
}

// The address of the document that calls. While a load is under way the view already names
// where it goes, but until that commits the calls still come from the page being left.
void GtkNativeWindow::note_calling_page() {
  if (view_ == nullptr || webkit_web_view_is_loading(view_)) return;
  const char* uri = webkit_web_view_get_uri(view_);
  page_url_ = uri == nullptr ? "" : uri;
}

gboolean GtkNativeWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  // Holds the channel should a call close the window.
  std::shared_ptr<BridgeChannel> bridge = static_cast<GtkNativeWindow*>(self)->bridge_;
  return bridge->receive(message) ? TRUE : FALSE;
}

// alert() and confirm() are answered by the core (a native dialog, or none for a page that may
// not have one); the page waits meanwhile, the rest of the shell does not. prompt() and the
// leave-page question keep WebKit's own boxes.
gboolean GtkNativeWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* window = static_cast<GtkNativeWindow*>(self);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto hold = std::make_shared<ScriptDialogHold>(window->shared_->loop, dialog);
  auto callback = copy_of(window->events_.on_script_dialog);
  if (!callback) return TRUE;  // no box at all; the hold answers Cancel
  window->note_calling_page();
  const char* message = webkit_script_dialog_get_message(dialog);
  call_guarded<ScriptDialogKind, std::string, const std::string&, std::function<void(bool)>>(
      "script-dialog", callback,
      type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? ScriptDialogKind::Confirm : ScriptDialogKind::Alert,
      std::string(message == nullptr ? "" : message), window->page_url_,
      [hold](bool confirmed) { hold->answer(confirmed); });
  return TRUE;
}

// Nothing opens a window of its own inside the shell: window.open() gets null, and a new-window
// navigation that the links script did not take (a form aimed at _blank, a link in a frame of
// another origin) goes nowhere.
GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The pages' notifications are the notification plugin's; the engine shows none of its own.
gboolean GtkNativeWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean GtkNativeWindow::on_show_notification(WebKitWebView*, WebKitNotification*, gpointer) { return TRUE; }

// --- commands ------------------------------------------------------------------

void GtkNativeWindow::navigate(const std::string& url) {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (view_ == nullptr) return;
  if (!first_load_settled_ && webkit_web_view_is_loading(view_)) {
    held_url_ = url;
    return;
  }
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkNativeWindow::release_held_navigation() {
  if (first_load_settled_) return;
  first_load_settled_ = true;
  if (!held_url_) return;
  std::weak_ptr<bool> alive = alive_;
  // Out of the signal handler: WebKit is still inside the load that settled.
  shared_->loop->post([this, alive, url = std::move(*held_url_)] {
    if (!alive.expired() && view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
  });
  held_url_.reset();
}

std::string GtkNativeWindow::current_url() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  const char* uri = view_ == nullptr ? nullptr : webkit_web_view_get_uri(view_);
  return uri == nullptr ? std::string() : std::string(uri);
}

void GtkNativeWindow::deliver_event(std::string delivery) {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (view_ != nullptr) bridge_->deliver_event(std::move(delivery));
}

void GtkNativeWindow::show() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ != nullptr) gtk_widget_show(GTK_WIDGET(window_));
}

void GtkNativeWindow::hide() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

void GtkNativeWindow::unminimize() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ != nullptr) gtk_window_deiconify(window_);
}

void GtkNativeWindow::set_focus() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return;
  guint32 time = GDK_CURRENT_TIME;
  // A real server time passes the window manager's focus-stealing check.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(window_, time);
}

void GtkNativeWindow::set_position(PhysicalPosition position) {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return;
  gtk_window_move(window_, to_logical(position.x, scale()), to_logical(position.y, scale()));
}

void GtkNativeWindow::set_size(PhysicalSize size) {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return;
  const int width = std::max(to_logical(size.width, scale()), 1);
  const int height = std::max(to_logical(size.height, scale()), 1);
  if (!resizable_) apply_size_hints(width, height);
  gtk_window_resize(window_, width, height);
}

void GtkNativeWindow::set_ignore_cursor_events(bool ignore) {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  ignore_cursor_events_ = ignore;
  if (window_ == nullptr) return;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_))) {
    x11::set_input_passthrough(gdk_window, ignore);
  }  // otherwise applied when the window is realized
}

void GtkNativeWindow::start_dragging() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return;
  int x = 0, y = 0;
  if (!pointer_root_position(gtk_widget_get_display(GTK_WIDGET(window_)), &x, &y)) return;
  gtk_window_begin_move_drag(window_, last_button_ == 0 ? 1 : static_cast<int>(last_button_), x, y, last_button_time_);
}

void GtkNativeWindow::toggle_maximize() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void GtkNativeWindow::close() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return;
  // Later, like a click on the close button, so a caller inside a window callback is not
  // re-entered; also works for a window that was never shown.
  request_close();
}

void GtkNativeWindow::request_close() {
  std::weak_ptr<bool> alive = alive_;
  shared_->loop->post([this, alive] {
    if (alive.expired() || window_ == nullptr) return;
    auto callback = copy_of(events_.on_close_requested);
    const bool keep = call_guarded("close-requested", false, callback);
    if (keep || alive.expired() || window_ == nullptr) return;
    destroy();
  });
}

void GtkNativeWindow::destroy() {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));  // on_destroy does the rest
}

// --- queries -------------------------------------------------------------------

int GtkNativeWindow::scale() const {
  return window_ == nullptr ? 1 : std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1);
}

GdkWindowState GtkNativeWindow::window_state() const {
  GdkWindow* gdk_window = window_ == nullptr ? nullptr : gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk_window == nullptr ? static_cast<GdkWindowState>(0) : gdk_window_get_state(gdk_window);
}

bool GtkNativeWindow::is_visible() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_));
}
bool GtkNativeWindow::is_minimized() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return (window_state() & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
bool GtkNativeWindow::is_maximized() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return window_ != nullptr && gtk_window_is_maximized(window_);
}
bool GtkNativeWindow::is_focused() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return window_ != nullptr && gtk_window_is_active(window_);
}
bool GtkNativeWindow::is_fullscreen() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return (window_state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
bool GtkNativeWindow::is_decorated() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return window_ != nullptr && gtk_window_get_decorated(window_);
}
bool GtkNativeWindow::is_resizable() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return window_ != nullptr && resizable_;
}
bool GtkNativeWindow::is_always_on_top() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return window_ != nullptr && always_on_top_;
}

std::string GtkNativeWindow::title() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  const char* text = window_ == nullptr ? nullptr : gtk_window_get_title(window_);
  return text == nullptr ? std::string() : std::string(text);
}

PhysicalPosition GtkNativeWindow::inner_position() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return {};
  const int s = scale();
  GtkWidget* view = GTK_WIDGET(view_);
  GdkWindow* gdk_window = gtk_widget_get_realized(view) ? gtk_widget_get_window(view) : nullptr;
  int x = 0, y = 0;
  if (gdk_window == nullptr) {
    gtk_window_get_position(window_, &x, &y);
    return {x * s, y * s};
  }
  gdk_window_get_origin(gdk_window, &x, &y);
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation allocation{};
    gtk_widget_get_allocation(view, &allocation);
    x += allocation.x;
    y += allocation.y;
  }
  return {x * s, y * s};
}

PhysicalPosition GtkNativeWindow::outer_position() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return {};
  const int s = scale();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window == nullptr) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {x * s, y * s};
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  return {frame.x * s, frame.y * s};
}

PhysicalSize GtkNativeWindow::inner_size() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return {};
  GtkWidget* view = GTK_WIDGET(view_);
  if (gtk_widget_get_mapped(view)) {
    GtkAllocation allocation{};
    gtk_widget_get_allocation(view, &allocation);
    return physical_size(allocation.width, allocation.height, scale());
  }
  int width = 0, height = 0;  // not on screen: the size GTK will ask for
  gtk_window_get_size(window_, &width, &height);
  return physical_size(width, height, scale());
}

PhysicalSize GtkNativeWindow::outer_size() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return {};
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  return physical_size(frame.width, frame.height, scale());
}

double GtkNativeWindow::scale_factor() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  return scale();
}

std::optional<Monitor> GtkNativeWindow::current_monitor() const {
  DORNIX_ON_MAIN_THREAD(shared_->loop->is_main_thread());
  if (window_ == nullptr) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk_window == nullptr ? nullptr : gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (monitor == nullptr) return primary_monitor(display);
  return describe_monitor(monitor);
}

}  // namespace dornix::shell::gtk
