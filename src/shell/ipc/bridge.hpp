#pragma once
// The page bridge: how pages call the shell and hear its events.
//
// The page API (window.__DORNIX_IPC__, page_bridge.js) is defined in the top frame of every
// web view by the bridge's web-process extension, before any script of the page, and talks
// only to it: nothing travels through the page's DOM or script objects. The extension ships the
// calls of one task to the web view as one message with the per-process key
// (bridge_wire.hpp); the window system checks the key once, decodes each call and hands it to
// the core as a BridgeCall, and returns the answers together.
//
// A bridge message is the JSON text {"key": K, "id": N, "cmd": NAME, "payload": ARGS} or, for
// raw bytes, {"key": K, "id": N, "cmd": NAME, "payloadBytes": BASE64}, the key always first and
// written as {"key":"K" exactly, so that it is checked before anything else is read, and at
// most kMaxBridgeMessageBytes long. K is a random key made once per process and held only by
// the extension. The extension sends a line of calls without the key's member: the text after
// {"key":"K", of each call. A reply is {"ok":true,"value":V} or {"ok":false,"error":E}; the
// page API resolves or rejects the page's promise with V or E.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/ipc/bridge_wire.hpp"
#include "shell/ipc/payload.hpp"

namespace dornix::shell {

// The reply to a message that is not a well-formed bridge message with the right key.
inline constexpr std::string_view kInvalidBridgeMessage = "invalid bridge message";
// Messages nested deeper than this are refused before anything else looks at them, so that no
// recursive walk of a hostile value can exhaust the stack.
inline constexpr std::size_t kMaxBridgeDepth = 128;

// How every message made with `key` begins: {"key":"K"
std::string bridge_message_prefix(std::string_view key);

// The per-process key: 32 random bytes from the kernel, as 64 lower-case hex digits. Fatal when
// the kernel gives no randomness.
const std::string& bridge_key();

// The script the shell adds at document start to the top frame of every page, before the
// plugins' page scripts: where the bridge's extension did not define the page API (it is
// missing or could not be loaded), it defines one with the same names that refuses every call
// with "the page bridge has no channel to the shell".
std::string make_bridge_script();
struct BridgeMessage {
  std::uint64_t id = 0;
  BridgeCall call;
};
// Decodes one message; none when it is longer than the bound, does not begin with the key,
// is not JSON (a NUL byte anywhere included), has anything after its closing brace, is not an
// object, is nested too deep, lacks a field, has a field of the wrong type or
// carries undecodable base64. Nothing after the key is looked at unless the key is right.
std::optional<BridgeMessage> decode_bridge_message(std::string_view text, std::string_view key);
// Decodes one line of calls ("id":N,"cmd":...}) of a sender whose key, `key_size` bytes long,
// was checked: none where the message of that key and line would not decode, and for a line
// with a key of its own.
std::optional<BridgeMessage> decode_call_line(std::string_view line, std::size_t key_size);

// The reply text for the window system.
std::string format_reply(const InvokeResult& result);
// The reply to a message that does not decode or lacks the key.
std::string invalid_message_reply();

// The web view's side of the wire (bridge_wire.hpp).
// Whether two keys are equal, in a time that does not tell where they differ.
bool same_key(std::string_view a, std::string_view b);
// The id of one line of calls ("id":N,...), none when it does not begin so.
std::optional<std::uint64_t> call_id_of(std::string_view line);
// Entries: [ID, REPLY] for a reply text, [0, DELIVERY] for a delivery_json text.
std::string reply_entry(std::uint64_t id, std::string_view reply);
std::string event_entry(std::string_view delivery);

// One event delivery to one listener, as the JSON text the page API reads;
// `payload_json` is the payload already serialised (once per emit) as ASCII-only JSON.
std::string delivery_json(std::string_view event, std::int64_t handler, std::string_view page,
                          std::string_view payload_json);
// The script that hands one delivery to the page through the API's __deliver: the form in which
// the headless window system's pages record the deliveries they get.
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
