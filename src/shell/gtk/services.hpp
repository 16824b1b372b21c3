#pragma once
// The small services behind the GTK backend and its windows, one file each.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/backend.hpp"
#include "shell/gtk/bridge_gate.hpp"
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

// uri_scheme.cpp: serves `scheme` on the default web context from `handler`.
void register_uri_scheme(const std::string& scheme, SchemeHandler handler);

// bridge.cpp: page messages on the "dornix" channel, each answered exactly once. The channel is
// registered in the bridge's own script world, where page code never runs.
inline constexpr const char* kBridgeChannel = "dornix";
inline constexpr const char* kBridgeWorld = "dornix-bridge";
inline constexpr const char* kInvalidBridgeMessage = R"({"ok":false,"error":"invalid bridge message"})";
using BridgeDelivery = std::function<void(std::string message, std::function<void(std::string reply)> reply)>;
// Replies that the core dropped unanswered. Freeing one settles the page's promise (with
// undefined), so each waits here, pending, until the page that asked is gone. Main thread.
class UnansweredReplies {
 public:
  UnansweredReplies() = default;
  ~UnansweredReplies() { release_all(); }
  UnansweredReplies(const UnansweredReplies&) = delete;
  UnansweredReplies& operator=(const UnansweredReplies&) = delete;
  void keep(WebKitScriptMessageReply* reply, JSCContext* context);  // takes both references
  void release_all();

 private:
  std::vector<std::pair<WebKitScriptMessageReply*, JSCContext*>> held_;
};

// Adds to `manager`, each at document start in the top frame only: the carrier for
// `message_prefix` in the bridge's world and `script` in the page's world; and the channel with
// reply, in the bridge's world.
void install_bridge(WebKitUserContentManager* manager, const std::string& script, const std::string& message_prefix);
// The body of the channel's signal handler: a message that `gate` does not admit (not a
// string, too long, without the key) is answered with kInvalidBridgeMessage at once, before
// any copy; a string goes to `deliver` with a reply function that may
// be called from any thread. A reply function destroyed uncalled parks its reply in
// `unanswered` (freed at once when that is gone).
void handle_bridge_message(const std::shared_ptr<MainLoop>& loop, const std::weak_ptr<UnansweredReplies>& unanswered,
                           MessageGate& gate, JSCValue* value, WebKitScriptMessageReply* reply,
                           const BridgeDelivery& deliver);

}  // namespace dornix::shell::gtk
