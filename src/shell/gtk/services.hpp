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
#include "shell/ipc/bridge_wire.hpp"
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
// the web-extension folder beside the running executable, and nowhere else, and hands it `key`
// at start. The folder and the module must be plain entries (no link) of the user's or root's
// that no one else may write, and the folder must hold the module alone; it is checked and
// handed over through one descriptor. An extension that fails that, is missing or cannot be
// loaded is reported on standard error and left out; pages then get the API that refuses
// every call.
void enable_bridge_extension(const std::string& key);
// Adds `script` to `manager` at document start in the top frame only: after the extension
// defined the page API, before any script of the page.
void install_page_script(WebKitUserContentManager* manager, const std::string& script);

// One web view's end of the bridge. Main thread, except the reply functions it hands out.
class BridgeChannel : public std::enable_shared_from_this<BridgeChannel> {
 public:
  // Hands one call from the page at `page_url`, of a message or socket whose key was checked,
  // to the core with its reply function, callable once from any thread; the core may also drop
  // it uncalled, and the page's call then stays pending.
  using Deliver =
      std::function<void(BridgeCall call, const std::string& page_url, std::function<void(std::string reply)> reply)>;

  // `calling_page` names the page whose message of calls the view hands over now; `key` is the
  // one the extension was started with.
  BridgeChannel(std::shared_ptr<MainLoop> loop, WebKitWebView* view, std::string key,
                std::function<std::string()> calling_page, Deliver deliver);
  ~BridgeChannel();
  BridgeChannel(const BridgeChannel&) = delete;
  BridgeChannel& operator=(const BridgeChannel&) = delete;

  // A message from the view's page: false when it is none of the bridge's. A page's hello is
  // answered with its socket. The calls of a message or frame go to `deliver` in order. A
  // document's calls come on the socket only after a message of its calls was answered: the
  // view hands a message over after the load that made the document, so the address it names
  // then is the document's, and the calls of its frames are judged by that address. The
  // answers given on the main thread while they are handled, and whatever the tasks they
  // posted add (the events of an emit), travel back together as their answer; later answers go
  // with the events.
  bool receive(WebKitUserMessage* message);
  // One event delivery (a delivery_json text) for the page, after everything sent before it.
  void deliver_event(std::string delivery);
  // The view is gone: nothing more is sent, and the pages' sockets are closed.
  void detach();

  struct Collected;
  struct Connection;

 private:
  struct Outgoing {
    guint64 document;  // of the reply; 0 for an event
    std::string entry;
  };
  // Where the answer to a run of calls goes: the message's reply, or a frame on the socket the
  // calls came on.
  struct Answer {
    WebKitUserMessage* message = nullptr;  // owned
    std::weak_ptr<Connection> connection;
  };
  // `keyed`: the calls came with the key. Calls without it, or that do not decode, are answered
  // "invalid bridge message" here and never reach the core.
  void take_calls(bool keyed, guint64 document, std::string_view text, bool well_formed, const std::string& page_url,
                  Answer to);
  void on_frame(const std::shared_ptr<Connection>& connection, const shell::FrameHead& head, std::string_view body);
  void open_socket(WebKitUserMessage* hello);
  void queue(guint64 document, std::string entry);
  void flush();
  void answer();
  void send_page(guint64 replies_for, std::string entries);
  void send_message(guint64 replies_for, guint64 numbered_for, guint64 number, std::string entries);
  void drop(const std::shared_ptr<Connection>& connection);

  std::shared_ptr<MainLoop> loop_;
  WebKitWebView* view_;
  std::string key_;
  std::function<std::string()> calling_page_;
  Deliver deliver_;
  std::vector<Outgoing> outgoing_;
  bool flush_posted_ = false;
  // The document whose calls came last, and how many things were sent for it since.
  guint64 document_ = 0;
  guint64 sent_ = 0;
  // The answer that waits for the tasks its calls posted, and what it holds so far; null when
  // none waits.
  Answer answer_to_;
  std::shared_ptr<Collected> collected_;
  // The sockets of the view's pages, the newest last; the one the latest calls came on, which
  // events go to (none: they came as a message).
  std::vector<std::shared_ptr<Connection>> connections_;
  std::weak_ptr<Connection> latest_;
  // The address of each recent document, as the view named it when it handed over a message of
  // the document's calls; newest last.
  std::vector<std::pair<guint64, std::string>> addresses_;
};

}  // namespace dornix::shell::gtk
