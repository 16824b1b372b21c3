#pragma once
// The first look at a page message, where it lies in the engine's own string and before any
// copy: only a string within the size bound that begins as the bridge writes it, with the key,
// goes further. A frame without the key, or one flooding huge strings, costs no conversion.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

namespace dornix::shell::gtk {

class MessageGate {
 public:
  // `prefix`: how every message of the bridge begins; `max_units`: the bound on its length in
  // UTF-16 units (never more than its length in UTF-8 bytes, so a bound on bytes also holds).
  MessageGate(std::string prefix, std::size_t max_units);
  ~MessageGate();
  MessageGate(const MessageGate&) = delete;
  MessageGate& operator=(const MessageGate&) = delete;

  // Main thread only.
  bool admits(JSCValue* message);

 private:
  bool bind(JSCContext* context);
  void unbind();

  std::string prefix_;
  double max_units_;
  JSCContext* context_ = nullptr;
  JSCValue* check_ = nullptr;
  JSCValue* prefix_value_ = nullptr;
  JSCValue* max_value_ = nullptr;
};

}  // namespace dornix::shell::gtk
