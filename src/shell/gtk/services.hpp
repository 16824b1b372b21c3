#pragma once
// The small services behind the GTK window system and its windows, one file each.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/window_system.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/x11/input_shape.hpp"

namespace dornix::shell::gtk {

// monitors.cpp: monitors in physical pixels (GDK works in logical ones).
Monitor describe_monitor(GdkMonitor* monitor);
std::optional<Monitor> primary_monitor(GdkDisplay* display);
std::vector<Monitor> all_monitors(GdkDisplay* display);
std::optional<PhysicalPosition> pointer_position(GdkDisplay* display);
// The pointer in GDK's root coordinates (logical), for move drags.
bool pointer_root_position(GdkDisplay* display, int* x, int* y);

// gtk_window.cpp: the live window of this window system with this label, or null; for the owner
// of a dialog.
GtkWindow* window_labelled(const std::string& label);

// uri_scheme.cpp: serves `scheme` on the default web context from `handler`.
void register_uri_scheme(const std::string& scheme, SchemeHandler handler);

// bridge.cpp: the web view's side of the page bridge (see shell/ipc/bridge_wire.hpp).
// Once per process, before the first web view: WebKit is pointed at the bridge's extension in
// the folder of the running executable, and nowhere else, and hands it `key` at start. An
// extension that is missing or cannot be loaded is reported on standard error and left out;
// pages then get the API that refuses every call.
void enable_bridge_extension(const std::string& key);
// Adds `script` to `manager` at document start in the top frame only: after the extension
// defined the page API, before any script of the page.
void install_page_script(WebKitUserContentManager* manager, const std::string& script);

// One web view's end of the bridge. Main thread, except the reply functions it hands out.
class BridgeChannel : public std::enable_shared_from_this<BridgeChannel> {
 public:
  // Hands one call (a bridge message) to the core with its reply function, callable once from
  // any thread; the core may also drop it uncalled, and the page's call then stays pending.
  using Deliver = std::function<void(std::string message, std::function<void(std::string reply)> reply)>;

  BridgeChannel(std::shared_ptr<MainLoop> loop, WebKitWebView* view);
  ~BridgeChannel();
  BridgeChannel(const BridgeChannel&) = delete;
  BridgeChannel& operator=(const BridgeChannel&) = delete;

  // A message from the view's page: false when it is none of the bridge's. The calls go to
  // `deliver` in order. The answers given on the main thread while they are handled, and
  // whatever the tasks they posted add (the events of an emit), travel back together as the
  // message's reply; later answers go with the events.
  bool receive(WebKitUserMessage* message, const Deliver& deliver);
  // One event delivery (a delivery_json text) for the page, after everything sent before it.
  void deliver_event(std::string delivery);
  // The view is gone: nothing more is sent.
  void detach();

  struct Collected;

 private:
  struct Outgoing {
    guint64 document;  // of the reply; 0 for an event
    std::string entry;
  };
  void queue(guint64 document, std::string entry);
  void flush();
  void answer();

  std::shared_ptr<MainLoop> loop_;
  WebKitWebView* view_;
  std::vector<Outgoing> outgoing_;
  bool flush_posted_ = false;
  // The document whose calls came last, and how many things were sent for it since.
  guint64 document_ = 0;
  guint64 sent_ = 0;
  // A message of calls whose answer waits for the tasks its calls posted; null when none.
  WebKitUserMessage* waiting_ = nullptr;
  std::shared_ptr<Collected> collected_;
};

}  // namespace dornix::shell::gtk
