// The page bridge's end in the web process: the module that WebKit loads from the shell's
// install folder into every web process of the shell's web views.
//
// When the top frame's global object is made for a new document, before any script of the
// page runs, it evaluates the page API's wrapper (page_bridge.js) in the page's world and calls
// it with its native sender as an argument: the sender is never a property of anything page
// code can reach. The calls that the wrapper hands it go to the web view together, on the
// page's socket to the view (or, until the view has sent it, as one message with the
// per-process key); their answer, and what the view sends later (late replies, events), go
// back to the wrapper's receiver. Replies are for the document that made the calls and no
// other. See bridge_wire.hpp for the messages.
//
// The socket spares each call the engine's own message passing, which takes every message
// through a thread of its own on both sides before it reaches the main thread.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "shell/ipc/bridge_js.hpp"
#include "shell/ipc/bridge_wire.hpp"
#include "shell/webext/frame_socket.hpp"

namespace {

using namespace dornix::shell;

struct Setup {
  WebKitWebExtension* extension = nullptr;
  std::string key;
  double room = 0;  // how many UTF-16 units one call's text may take
};
// Made once at initialisation and kept for the process's life.
Setup* g_setup = nullptr;

constexpr const char* kPageData = "dornix-page-bridge";
constexpr std::size_t kMostWaiting = 256;
constexpr const char* kNoAnswer = "the shell did not answer";

// What the view sent, for the receiver: entries (none: the answer could not be read), and for
// the answer to a message of calls its ids.
struct Arrival {
  GBytes* entries = nullptr;  // owned
  double first = 0, last = 0;
};

struct Batch {
  guint64 document;
  double first, last;
};

// The bridge of one web page: the current top document, its receiver, and what the view sent
// for it that waits for something the view sent earlier. The view numbers everything it sends
// for a document (answers to calls, later messages) in the order it sends them; an answer to a
// message may come after a frame sent behind it, so each is handed to the receiver only in that
// order. The socket and what travels on it belong to the page, whatever its document.
struct PageBridge {
  PageBridge() = default;
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;
  ~PageBridge() { drop(); }
  void drop() {
    if (receive != nullptr) g_object_unref(receive);
    receive = nullptr;
    for (auto& [number, arrival] : waiting)
      if (arrival.entries != nullptr) g_bytes_unref(arrival.entries);
    waiting.clear();
    next = 1;
    answered = false;
  }
  guint64 document = 0;  // never 0 once a document has started
  JSCValue* receive = nullptr;
  guint64 next = 1;  // the number of the next arrival to hand over
  std::map<guint64, Arrival> waiting;
  bool answered = false;                // a message of the document's calls was answered
  std::unique_ptr<FrameSocket> socket;  // null until the view sent it, and once it closed
  std::deque<Batch> on_socket;          // calls sent on the socket and not yet answered, oldest first
  unsigned messages_out = 0;            // messages of calls not yet answered
};

// What the sender of one document knows: its page, looked up again at each call (the page may
// be gone while the document's script objects are still around), and its document.
struct Sender {
  guint64 page_id;
  guint64 document;
};

void say(const char* text) {
  std::fprintf(stderr, "[shell] the page bridge's extension %s\n", text);
  std::fflush(stderr);
}

PageBridge* bridge_of(gpointer page) { return static_cast<PageBridge*>(g_object_get_data(G_OBJECT(page), kPageData)); }

guint64 new_document_token() {
  guint64 token = 0;
  while (token == 0) token = (static_cast<guint64>(g_random_int()) << 32) | g_random_int();
  return token;
}

GBytes* bytes_of(GVariant* bytestring) { return g_variant_get_data_as_bytes(bytestring); }

// Hands what the shell sent to the wrapper's receiver. The call runs page code (listeners),
// which may start a new document under it: the receiver is held for the call.
void hand_over(PageBridge* bridge, GBytes* entries, double first, double last, const char* failure) {
  JSCValue* receive = JSC_VALUE(g_object_ref(bridge->receive));
  JSCContext* context = jsc_value_get_context(receive);
  JSCValue* text = entries != nullptr ? jsc_value_new_string_from_bytes(context, entries) : jsc_value_new_null(context);
  JSCValue* why = failure != nullptr ? jsc_value_new_string(context, failure) : jsc_value_new_null(context);
  JSCValue* result = jsc_value_function_call(receive, JSC_TYPE_VALUE, text, G_TYPE_DOUBLE, first, G_TYPE_DOUBLE, last,
                                             JSC_TYPE_VALUE, why, G_TYPE_NONE);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    std::fprintf(stderr, "[shell] the page bridge's receiver failed: %s\n", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  if (result != nullptr) g_object_unref(result);
  g_object_unref(why);
  g_object_unref(text);
  g_object_unref(receive);
}

void hand_over(PageBridge* bridge, const Arrival& arrival) {
  if (arrival.entries != nullptr || arrival.first > 0)
    hand_over(bridge, arrival.entries, arrival.first, arrival.last, nullptr);
  if (arrival.entries != nullptr) g_bytes_unref(arrival.entries);
}

// Hands over `arrival`, numbered `number` for the current document, in the view's order.
void arrive(PageBridge* bridge, guint64 number, Arrival arrival) {
  if (number > bridge->next) {
    auto [at, fresh] = bridge->waiting.emplace(number, arrival);
    if (!fresh && arrival.entries != nullptr) g_bytes_unref(arrival.entries);  // numbered twice: not the view's
    // Something the view sent never came (it cannot, while this document lives): what came
    // after it is not held back for ever.
    if (bridge->waiting.size() <= kMostWaiting) return;
    bridge->next = bridge->waiting.begin()->first;
    arrival = bridge->waiting.begin()->second;
    number = bridge->next;
    bridge->waiting.erase(bridge->waiting.begin());
  }
  const guint64 document = bridge->document;
  if (number == bridge->next) ++bridge->next;
  hand_over(bridge, arrival);
  // The receiver runs page code, which may have started another document meanwhile.
  while (bridge->document == document && bridge->receive != nullptr && !bridge->waiting.empty() &&
         bridge->waiting.begin()->first == bridge->next) {
    Arrival held = bridge->waiting.begin()->second;
    bridge->waiting.erase(bridge->waiting.begin());
    ++bridge->next;
    hand_over(bridge, held);
  }
}

void on_replies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Batch> batch(static_cast<Batch*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  PageBridge* bridge = bridge_of(source);
  if (bridge != nullptr && bridge->messages_out > 0) --bridge->messages_out;
  if (bridge != nullptr && bridge->receive != nullptr && bridge->document == batch->document) {
    GVariant* parameters = reply == nullptr ? nullptr : webkit_user_message_get_parameters(reply);
    if (reply == nullptr) {
      // Nothing is numbered for a message the view never answered.
      hand_over(bridge, nullptr, batch->first, batch->last, error != nullptr ? error->message : kNoAnswer);
    } else if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kRepliesType))) {
      guint64 number = 0;
      GVariant* entries = nullptr;
      g_variant_get(parameters, "(t@ay)", &number, &entries);
      bridge->answered = true;
      arrive(bridge, number, Arrival{bytes_of(entries), batch->first, batch->last});
      g_variant_unref(entries);
    } else {
      hand_over(bridge, nullptr, batch->first, batch->last, nullptr);  // unreadable
    }
  }
  if (reply != nullptr) g_object_unref(reply);
  if (error != nullptr) g_error_free(error);
}

gboolean post(JSCValue* text, double first, double last, gpointer data) {
  const auto* sender = static_cast<const Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_setup->extension, sender->page_id);
  PageBridge* bridge = page == nullptr ? nullptr : bridge_of(page);
  if (bridge == nullptr || bridge->document != sender->document) return FALSE;  // a document that is gone
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  // On the socket only once a message of the document's calls was answered (the view judges the
  // socket's calls by the address it knew for that message), and only while no message is
  // unanswered: the view takes calls in the order they reach it, and a message may take longer
  // than a frame sent after it.
  if (bridge->socket != nullptr && bridge->answered && bridge->messages_out == 0) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    FrameHead head;
    head.kind = kCallsFrame;
    head.a = sender->document;
    if (bridge->socket->send(head, std::string_view(data == nullptr ? "" : data, size))) {
      g_bytes_unref(bytes);
      bridge->on_socket.push_back(Batch{sender->document, first, last});
      return TRUE;
    }
  }
  GVariant* calls = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  WebKitUserMessage* message =
      webkit_user_message_new(kCallsMessage, g_variant_new("(st@ay)", g_setup->key.c_str(), sender->document, calls));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_replies, new Batch{sender->document, first, last});
  ++bridge->messages_out;
  return TRUE;
}

// Later replies and events. `entries` is taken only when they are handed over.
template <typename Take>
void page_message(PageBridge* bridge, guint64 replies_for, guint64 numbered_for, guint64 number, Take entries) {
  // Replies only for the document that asked; events carry their own page mark.
  GBytes* bytes = replies_for == 0 || replies_for == bridge->document ? entries() : nullptr;
  if (numbered_for == bridge->document) {
    arrive(bridge, number, Arrival{bytes, 0, 0});  // nothing to hand over still keeps its place
  } else if (bytes != nullptr) {
    hand_over(bridge, bytes, 0, 0, nullptr);
    g_bytes_unref(bytes);
  }
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kPageMessage) != 0) return FALSE;
  PageBridge* bridge = bridge_of(page);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (bridge == nullptr || bridge->receive == nullptr || parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageType)))
    return TRUE;
  guint64 replies_for = 0, numbered_for = 0, number = 0;
  GVariant* entries = nullptr;
  g_variant_get(parameters, "(ttt@ay)", &replies_for, &numbered_for, &number, &entries);
  page_message(bridge, replies_for, numbered_for, number, [entries] { return bytes_of(entries); });
  g_variant_unref(entries);
  return TRUE;
}

void on_frame(PageBridge* bridge, const FrameHead& head, std::string body) {
  if (head.kind == kAnswerFrame) {
    if (bridge->on_socket.empty()) return;  // an answer to no calls: not the view's
    const Batch batch = bridge->on_socket.front();
    bridge->on_socket.pop_front();
    if (bridge->receive != nullptr && bridge->document == batch.document)
      arrive(bridge, head.a, Arrival{bytes_owning(std::move(body)), batch.first, batch.last});
  } else if (head.kind == kPageFrame && bridge->receive != nullptr) {
    page_message(bridge, head.a, head.b, head.c, [&body] { return bytes_owning(std::move(body)); });
  }
}

// The view closed the socket (its web view is gone, or it took this page for another): the
// calls it did not answer never will be. Later calls go as messages.
void on_socket_closed(PageBridge* bridge) {
  bridge->socket.reset();
  std::deque<Batch> unanswered = std::move(bridge->on_socket);
  bridge->on_socket.clear();
  const guint64 document = bridge->document;
  for (const Batch& batch : unanswered)
    if (batch.document == document && bridge->document == document && bridge->receive != nullptr)
      hand_over(bridge, nullptr, batch.first, batch.last, kNoAnswer);
}

void on_socket_message(GObject* source, GAsyncResult* result, gpointer) {
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (reply == nullptr) return;  // the view does not offer one: calls stay messages
  PageBridge* bridge = bridge_of(source);
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  if (bridge != nullptr && bridge->socket == nullptr &&
      g_strcmp0(webkit_user_message_get_name(reply), kSocketMessage) == 0 && fds != nullptr &&
      g_unix_fd_list_get_length(fds) == 1) {
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd >= 0)
      bridge->socket = std::make_unique<FrameSocket>(
          fd, kMaxFrameBody,
          [bridge](const FrameHead& head, std::string body) { on_frame(bridge, head, std::move(body)); },
          [bridge] { on_socket_closed(bridge); });
  }
  g_object_unref(reply);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;  // frames never get the API
  PageBridge* bridge = bridge_of(page);
  if (bridge == nullptr) return;
  bridge->drop();
  bridge->document = new_document_token();
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  const std::string_view source = page_bridge_js();
  JSCValue* wrapper = jsc_context_evaluate(context, source.data(), static_cast<gssize>(source.size()));
  JSCValue* receive = nullptr;
  if (wrapper != nullptr && jsc_value_is_function(wrapper)) {
    auto* sender = new Sender{webkit_web_page_get_id(page), bridge->document};
    JSCValue* sender_fn = jsc_value_new_function(
        context, nullptr, G_CALLBACK(post), sender, [](gpointer p) { delete static_cast<Sender*>(p); }, G_TYPE_BOOLEAN,
        3, JSC_TYPE_VALUE, G_TYPE_DOUBLE, G_TYPE_DOUBLE);
    receive = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, sender_fn, G_TYPE_DOUBLE, g_setup->room, G_TYPE_NONE);
    g_object_unref(sender_fn);
  }
  if (JSCException* exception = jsc_context_get_exception(context)) {
    std::fprintf(stderr, "[shell] the page API could not be set up: %s\n", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  if (receive != nullptr && jsc_value_is_function(receive)) {
    bridge->receive = receive;
  } else if (receive != nullptr) {
    g_object_unref(receive);
  }
  if (wrapper != nullptr) g_object_unref(wrapper);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), kPageData, new PageBridge(),
                         [](gpointer p) { delete static_cast<PageBridge*>(p); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kHelloMessage, g_variant_new(kHelloType, g_setup->key.c_str())), nullptr,
      on_socket_message, nullptr);
}

}  // namespace

extern "C" {

// What the shell checks before it points WebKit at this module.
G_MODULE_EXPORT unsigned dornix_bridge_protocol() { return kBridgeProtocol; }

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension, GVariant* data) {
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(kInitType))) {
    say("was started without the shell's settings; page calls are refused");
    return;
  }
  const char* key = nullptr;
  guint32 protocol = 0;
  g_variant_get(data, "(&su)", &key, &protocol);
  if (protocol != kBridgeProtocol || key == nullptr || *key == '\0') {
    say("belongs to another build of the shell; page calls are refused");
    return;
  }
  auto* setup = new Setup;
  setup->extension = extension;
  setup->key = key;
  // The shell refuses a message (the key with its frame, and the call) longer than the bound;
  // UTF-16 units never outnumber UTF-8 bytes, so a call within the room in units may still be
  // refused by the shell for its bytes.
  setup->room = static_cast<double>(kMaxBridgeMessageBytes) - static_cast<double>(setup->key.size() + 10);
  g_setup = setup;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}

}  // extern "C"
