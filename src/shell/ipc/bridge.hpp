#pragma once
// The page bridge: the scripts the shell injects at document start into the top frame of every
// web view, the messages pages send through them, the replies they get back, and the scripts by
// which the shell delivers events into a page.
//
// The bridge's message channel lives in a script world of its own, which no page code (in any
// frame) can reach. The page's API lives in the page's world; for each call it hands the
// message text, without the key, to the "carrier" in the bridge's world through a DOM event on
// the top document, and the carrier posts it with the key in front. So a hostile frame cannot
// even make the engine ship a message, let alone a huge one.
//
// A message is the JSON text {"key": K, "id": N, "cmd": NAME, "payload": ARGS} or, for raw
// bytes, {"key": K, "id": N, "cmd": NAME, "payloadBytes": BASE64}, the key always first and
// written as {"key":"K" exactly, so that it is checked before anything else is read, and at
// most kMaxBridgeMessageBytes long. K is a random key made once per process and held only by
// the carrier. A reply is {"ok":true,"value":V} or {"ok":false,"error":E}; the bridge resolves
// or rejects the page's promise with V or E.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/ipc/payload.hpp"

namespace dornix::shell {

// The name of the script message handler the backend registers for the bridge.
inline constexpr std::string_view kBridgeHandlerName = "dornix";
// The reply to a message that is not a well-formed bridge message with the right key.
inline constexpr std::string_view kInvalidBridgeMessage = "invalid bridge message";
// Messages nested deeper than this are refused before anything else looks at them, so that no
// recursive walk of a hostile value can exhaust the stack.
inline constexpr std::size_t kMaxBridgeDepth = 128;
// The longest message taken, in UTF-8 bytes: far above any real page call, and a bound on what
// a page, or a frame without the key, can make the shell copy and hold.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;

// How every message made with `key` begins: {"key":"K"
std::string bridge_message_prefix(std::string_view key);

// The per-process key: 32 random bytes from the kernel, as 64 lower-case hex digits. Fatal when
// the kernel gives no randomness.
const std::string& bridge_key();

// The page's side of the bridge, for the page's own script world. It defines the frozen,
// non-writable, non-configurable window.__DORNIX_IPC__ with:
//   invoke(cmd, args) -> Promise            (ArrayBuffer / typed-array args go as raw bytes)
//   listen(event, handler, {target}?) -> Promise<unlisten function returning a Promise>
//   emit(event, payload) -> Promise, emitTo(target, event, payload) -> Promise
//   __deliver(text)                         (the shell's entry for event delivery: a delivery_json text)
// and sends "plugin:window|start_dragging" for a primary-button press on an element carrying
// data-dornix-drag-region, "plugin:window|internal_toggle_maximize" for a double press there.
// It holds no key.
std::string make_bridge_script();
// The carrier, for the bridge's world: it posts each message text handed over by the page's
// side with `message_prefix` (bridge_message_prefix of the key) in front, refuses at once one
// that would exceed kMaxBridgeMessageBytes, and hands back each reply.
std::string make_bridge_carrier(std::string_view message_prefix);
// The key inside a message prefix made by bridge_message_prefix (for test pages).
std::optional<std::string> bridge_key_from_prefix(std::string_view prefix);

struct BridgeMessage {
  std::uint64_t id = 0;
  std::string command;
  InvokePayload payload;
};
// Decodes one message; none when it is longer than the bound, does not begin with the key,
// is not JSON, not an object, nested too deep, lacks a field, has a field of the wrong type or
// carries undecodable base64. Nothing after the key is looked at unless the key is right.
std::optional<BridgeMessage> decode_bridge_message(std::string_view text, std::string_view key);

// The reply text for the backend.
std::string format_reply(const InvokeResult& result);

// One event delivery to one listener, as the JSON text the bridge's __deliver reads;
// `payload_json` is the payload already serialised (once per emit) as ASCII-only JSON.
std::string delivery_json(std::string_view event, std::int64_t handler, std::string_view page,
                          std::string_view payload_json);
// The script that hands one delivery to the page: a single call whose one argument is the
// delivery text as a string literal, which the engine scans far faster than the same data
// written as an object literal, and which the bridge parses with the parser it captured.
std::string delivery_script(std::string_view delivery_json);
std::string delivery_script(std::string_view event, std::int64_t handler, std::string_view page,
                            std::string_view payload_json);
// A delivery read back from a delivery text or script (for test pages).
struct Delivery {
  std::string event;
  std::int64_t handler = 0;
  std::string page;
  nlohmann::json payload;
};
std::optional<Delivery> parse_delivery_json(std::string_view text);
std::optional<Delivery> parse_delivery_script(std::string_view script);

// Standard base64 with padding.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Compact JSON; invalid UTF-8 in strings is replaced rather than thrown over.
std::string dump_json(const nlohmann::json& value, bool ascii_only = false);

}  // namespace dornix::shell
