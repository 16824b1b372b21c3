#include "shell/gtk/bridge_gate.hpp"

namespace dornix::shell::gtk {

namespace {

// Runs in the UI process's own script context, never in a page.
constexpr const char* kCheck =
    "(function (m, p, n) { return typeof m === \"string\" && m.length <= n && m.startsWith(p); })";

}  // namespace

MessageGate::MessageGate(std::string prefix, std::size_t max_units)
    : prefix_(std::move(prefix)), max_units_(static_cast<double>(max_units)) {}

MessageGate::~MessageGate() { unbind(); }

void MessageGate::unbind() {
  for (JSCValue** v : {&check_, &prefix_value_, &max_value_}) {
    if (*v != nullptr) g_object_unref(*v);
    *v = nullptr;
  }
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
}

// The engine keeps one context for the messages it hands over; the check is compiled once per
// context, which holding a reference keeps from being replaced by another at the same address.
bool MessageGate::bind(JSCContext* context) {
  if (context == context_) return check_ != nullptr;
  unbind();
  context_ = JSC_CONTEXT(g_object_ref(context));
  check_ = jsc_context_evaluate(context, kCheck, -1);
  if (check_ == nullptr || !jsc_value_is_function(check_)) {
    if (check_ != nullptr) g_object_unref(check_);
    check_ = nullptr;
    jsc_context_clear_exception(context);
    return false;
  }
  GBytes* prefix = g_bytes_new_static(prefix_.data(), prefix_.size());
  prefix_value_ = jsc_value_new_string_from_bytes(context, prefix);
  g_bytes_unref(prefix);
  max_value_ = jsc_value_new_number(context, max_units_);
  return true;
}

bool MessageGate::admits(JSCValue* message) {
  if (message == nullptr || !jsc_value_is_string(message)) return false;
  if (!bind(jsc_value_get_context(message))) return false;
  JSCValue* args[] = {message, prefix_value_, max_value_};
  JSCValue* result = jsc_value_function_callv(check_, 3, args);
  const bool ok = result != nullptr && jsc_value_to_boolean(result);
  if (result != nullptr) g_object_unref(result);
  if (jsc_context_get_exception(context_) != nullptr) jsc_context_clear_exception(context_);
  return ok;
}

}  // namespace dornix::shell::gtk
