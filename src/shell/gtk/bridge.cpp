// The page bridge: a user script at document start and a script message channel with reply.
#include <cstdio>
#include <mutex>

#include "base/log.hpp"
#include "shell/gtk/services.hpp"
#include "shell/ipc/bridge.hpp"

namespace dornix::shell::gtk {

namespace {

// One page message waiting for its answer. The WebKit objects are only touched on the main
// thread; the answer may come from any thread, and only the first one counts.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<MainLoop> loop, std::weak_ptr<UnansweredReplies> unanswered,
               WebKitScriptMessageReply* reply, JSCContext* context)
      : loop_(std::move(loop)),
        unanswered_(std::move(unanswered)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Never answered: the page's promise stays pending while the page lives.
  ~PendingReply() {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    take(&reply, &context);
    if (reply == nullptr) return;
    on_main([unanswered = unanswered_, reply, context] {
      if (auto parking = unanswered.lock()) {
        parking->keep(reply, context);
      } else {
        release(reply, context);
      }
    });
  }

  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  static void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = nullptr;
    if (text.find('\0') == std::string::npos) {
      value = jsc_value_new_string(context, text.c_str());  // no byte wrapper for the usual text
    } else {
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      value = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    release(reply, context);
  }

  void resolve(std::string text) {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    take(&reply, &context);
    if (reply == nullptr) return;  // answered before
    // Most answers come on the main thread, inside the message's own handler: no hop then.
    if (loop_->is_main_thread()) {
      answer(reply, context, text);
      return;
    }
    loop_->post([reply, context, text = std::move(text)] { answer(reply, context, text); });
  }

 private:
  void take(WebKitScriptMessageReply** reply, JSCContext** context) {
    std::lock_guard lock(mutex_);
    *reply = reply_;
    *context = context_;
    reply_ = nullptr;
    context_ = nullptr;
  }

  // Runs `work` on the main thread. Once the loop has ended off the main thread, the
  // objects are left alone: tearing them down from a foreign thread would race WebKit.
  void on_main(std::function<void()> work) {
    if (loop_->is_main_thread()) {
      work();
      return;
    }
    loop_->post(std::move(work));
  }

  std::shared_ptr<MainLoop> loop_;
  std::weak_ptr<UnansweredReplies> unanswered_;
  std::mutex mutex_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

void answer_now(JSCValue* message, WebKitScriptMessageReply* reply, const char* text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void UnansweredReplies::keep(WebKitScriptMessageReply* reply, JSCContext* context) {
  held_.emplace_back(reply, context);
}

void UnansweredReplies::release_all() {
  auto held = std::move(held_);
  held_.clear();
  for (auto [reply, context] : held) PendingReply::release(reply, context);
}

void install_bridge(WebKitUserContentManager* manager, const std::string& script, const std::string& message_prefix) {
  auto add = [manager](const std::string& text, const char* world) {
    WebKitUserScript* user_script =
        world == nullptr
            ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
            : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  };
  // A handler of the bridge's world is invisible to page code in every frame; only the carrier
  // (top frame only) posts to it.
  add(make_bridge_carrier(message_prefix), kBridgeWorld);
  if (!script.empty()) add(script, nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel, kBridgeWorld)) {
    base::log("shell", "could not register the page bridge channel");
  }
}

void handle_bridge_message(const std::shared_ptr<MainLoop>& loop, const std::weak_ptr<UnansweredReplies>& unanswered,
                           MessageGate& gate, JSCValue* value, WebKitScriptMessageReply* reply,
                           const BridgeDelivery& deliver) {
  if (value == nullptr) return;
  if (!gate.admits(value)) {
    answer_now(value, reply, kInvalidBridgeMessage);
    return;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string message(data == nullptr ? "" : data, size);
  g_bytes_unref(bytes);

  auto pending = std::make_shared<PendingReply>(loop, unanswered, reply, jsc_value_get_context(value));
  if (!deliver) {
    pending->resolve(R"({"ok":false,"error":"bridge unavailable"})");
    return;
  }
  deliver(std::move(message), [pending](std::string text) { pending->resolve(std::move(text)); });
}

}  // namespace dornix::shell::gtk
