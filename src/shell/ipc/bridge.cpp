#include "shell/ipc/bridge.hpp"

namespace dornix::shell {

namespace {

constexpr std::string_view kMessagePrefix = "{\"key\":\"";
constexpr std::string_view kDeliverPrefix = "window.__DORNIX_IPC__.__deliver(";
constexpr std::string_view kDeliverSuffix = ");";

// The page's side. Everything a page could replace later (JSON, Promise, Map, the DOM's event
// methods) is captured while the script runs at document start, before any page script.
//
// Each call is one cancelable "dornix-bridge-call" event on the top document whose detail is the
// message text after the key ("id":N,"cmd":...}); the carrier cancels it when it takes it, so an
// event nobody took means there is no channel. Its answer is one "dornix-bridge-reply" event,
// detail "N REPLY" (the shell's reply text) or "N!ERROR" (the channel failed). Only strings cross
// between the worlds.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__DORNIX_IPC__")) return;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var NativePromise = Promise;
  var rejected = Promise.reject.bind(Promise);
  var then = Promise.prototype.then;
  var fromCharCode = String.fromCharCode;
  var charCodeAt = String.prototype.charCodeAt, slice = String.prototype.slice;
  var toBase64 = window.btoa.bind(window);
  var handlers = new Map(), calls = new Map();
  var mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  var listenOn = EventTarget.prototype.addEventListener, dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  var doc = document;
  var PAGE = "";
  var noise = new Uint32Array(4);
  window.crypto.getRandomValues(noise);
  for (var n = 0; n < noise.length; n++) PAGE += ("00000000" + noise[n].toString(16)).slice(-8);
  var nextCall = 1;
  var nextHandler = 1;
  var UNREADABLE = "the shell sent an unreadable reply";
  var NO_CHANNEL = "the page bridge has no channel to the shell";

  function bytesToBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return toBase64(text);
  }

  function settle(reply) {
    var answer;
    try { answer = parse(reply); } catch (error) { throw UNREADABLE; }
    if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
    if (answer && answer.ok === false) throw answer.error;
    throw UNREADABLE;
  }

  // One reply settles one call; a reply for no waiting call (answered, or never made) is dropped.
  listenOn.call(doc, "dornix-bridge-reply", function (event) {
    var detail = detailOf.call(event);
    if (typeof detail !== "string") return;
    var at = 0, id = 0, c;
    while (at < 17 && (c = charCodeAt.call(detail, at)) >= 48 && c <= 57) { id = id * 10 + c - 48; at++; }
    var call = at > 0 ? mapGet.call(calls, id) : undefined;
    if (!call) return;
    mapDelete.call(calls, id);
    var text = slice.call(detail, at + 1);
    if (c === 32) call(text, false);
    else if (c === 33) call(text, true);
    else call("", false);
  });

  // The message is written as text; only the carrier, in the bridge's world, puts the key in
  // front. The reply's promise is the page's: one promise, no wrapper object, per call.
  function invoke(cmd, args) {
    var id = nextCall++;
    var text = '"id":' + id + ',"cmd":';
    try {
      text += stringify(String(cmd));
      if (args instanceof ArrayBuffer) text += ',"payloadBytes":"' + bytesToBase64(new Uint8Array(args)) + '"}';
      else if (ArrayBuffer.isView(args))
        text += ',"payloadBytes":"' + bytesToBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) + '"}';
      else text += ',"payload":' + (args === undefined ? "{}" : stringify(args)) + "}";
    } catch (error) { return rejected(String(error)); }
    return new NativePromise(function (resolve, reject) {
      mapSet.call(calls, id, function (reply, broken) {
        if (broken) { reject(reply); return; }
        var value;
        try { value = settle(reply); } catch (error) { reject(error); return; }
        resolve(value);
      });
      if (dispatch.call(doc, new Custom("dornix-bridge-call", { detail: text, cancelable: true }))) {
        mapDelete.call(calls, id);
        reject(NO_CHANNEL);
      }
    });
  }

  function listen(event, handler, options) {
    if (typeof handler !== "function") return rejected("listen needs a handler function");
    var id = nextHandler++;
    mapSet.call(handlers, id, handler);
    var target = options && options.target != null ? String(options.target) : null;
    return then.call(invoke("plugin:event|listen", { event: event, target: target, handler: id, page: PAGE }),
      function (eventId) {
        return function unlisten() {
          mapDelete.call(handlers, id);
          return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
        };
      },
      function (error) { mapDelete.call(handlers, id); throw error; });
  }

  // The shell hands each delivery over as text, parsed here with the bridge's own parser.
  function deliver(text) {
    if (typeof text !== "string") return;
    var delivery;
    try { delivery = parse(text); } catch (error) { return; }
    if (!delivery || delivery.page !== PAGE) return;
    var handler = mapGet.call(handlers, delivery.handler);
    if (!handler) return;
    try { handler({ event: delivery.event, id: delivery.handler, payload: delivery.payload }); }
    catch (error) { window.setTimeout(function () { throw error; }, 0); }
  }

  listenOn.call(doc, "mousedown", function (event) {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute("data-dornix-drag-region")) return;
    var cmd = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    then.call(invoke(cmd, {}), null, function () {});
  }, true);

  defineProperty(window, "__DORNIX_IPC__", {
    value: freeze({
      invoke: invoke,
      listen: listen,
      emit: function (event, payload) {
        return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke("plugin:event|emit_to",
          { target: target, event: event, payload: payload === undefined ? null : payload });
      },
      __deliver: deliver
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

// The carrier, in the bridge's own world: no page code runs there, so nothing in it can be
// replaced, and the key in it cannot be read. The page itself, or a same-origin frame through
// its parent's document, can fire the call event too: that grants nothing that
// window.parent.__DORNIX_IPC__ does not already give, and the shell still decides each call by
// the window's origin. A text too long for the shell is refused here, without shipping it.
constexpr std::string_view kCarrierHead = R"JS((function () {
  "use strict";
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dornix;
  if (!channel || window.__dornixCarrier) return;
  window.__dornixCarrier = true;
  var post = channel.postMessage.bind(channel);
)JS";

constexpr std::string_view kCarrierBody = R"JS(
  var INVALID = '{"ok":false,"error":"invalid bridge message"}';
  function answer(id, text) {
    document.dispatchEvent(new CustomEvent("dornix-bridge-reply", { detail: id + text }));
  }
  document.addEventListener("dornix-bridge-call", function (event) {
    var text = event.detail;
    if (typeof text !== "string" || text.slice(0, 5) !== '"id":') return;
    var end = 5, c;
    while (end < 22 && (c = text.charCodeAt(end)) >= 48 && c <= 57) end++;
    if (end === 5) return;
    var id = text.slice(5, end);
    event.preventDefault();
    if (HEAD.length + text.length > LIMIT) { answer(id, " " + INVALID); return; }
    post(HEAD + text).then(function (reply) {
      answer(id, " " + (typeof reply === "string" ? reply : ""));
    }, function (error) {
      answer(id, "!" + String(error));
    });
  });
})();
)JS";

// Refuses texts nested deeper than the limit without parsing them.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool consume(std::string_view& text, std::string_view head) {
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  return true;
}

// The rest of a message exactly as the bridge script writes it (after the key):
// ,"id":N,"cmd":"NAME","payload":VALUE} or ,"id":N,"cmd":"NAME","payloadBytes":"BASE64"}
// with a plain name (printable ASCII, no escapes). Only the payload is parsed. Anything else
// gives nothing, and the full parse decides; on the shapes taken here both give the same.
std::optional<BridgeMessage> decode_as_written(std::string_view rest) {
  if (!consume(rest, ",\"id\":")) return std::nullopt;
  std::uint64_t id = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    if (digits == 19) return std::nullopt;  // near the top of the range: the parser decides
    id = id * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits > 1 && rest[0] == '0')) return std::nullopt;
  rest.remove_prefix(digits);
  if (!consume(rest, ",\"cmd\":\"")) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '"') {
    const auto c = static_cast<unsigned char>(rest[end]);
    if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    ++end;
  }
  if (end == 0 || end == rest.size()) return std::nullopt;
  BridgeMessage m;
  m.id = id;
  m.command.assign(rest.data(), end);
  rest.remove_prefix(end + 1);
  if (!rest.ends_with('}')) return std::nullopt;
  rest.remove_suffix(1);
  if (consume(rest, ",\"payload\":")) {
    if (rest == "{}") {
      m.payload = InvokePayload::json(nlohmann::json::object());
      return m;
    }
    nlohmann::json value = nlohmann::json::parse(rest, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    m.payload = InvokePayload::json(std::move(value));
    return m;
  }
  if (consume(rest, ",\"payloadBytes\":\"") && rest.ends_with('"')) {
    rest.remove_suffix(1);
    if (rest.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    auto raw = base64_decode(rest);
    if (!raw) return std::nullopt;
    m.payload = InvokePayload::raw(std::move(*raw));
    return m;
  }
  return std::nullopt;
}

}  // namespace

std::string make_bridge_script() { return std::string(kBridgeScript); }

std::string make_bridge_carrier(std::string_view message_prefix) {
  std::string s(kCarrierHead);
  s += "  var HEAD = ";
  s += dump_json(nlohmann::json(std::string(message_prefix) + ","), true);
  s += ";\n  var LIMIT = ";
  s += std::to_string(kMaxBridgeMessageBytes);
  s += ";";
  s += kCarrierBody;
  return s;
}

std::optional<std::string> bridge_key_from_prefix(std::string_view prefix) {
  if (!prefix.starts_with(kMessagePrefix) || !prefix.ends_with('"') || prefix.size() < kMessagePrefix.size() + 1)
    return std::nullopt;
  prefix.remove_prefix(kMessagePrefix.size());
  prefix.remove_suffix(1);
  return std::string(prefix);
}

std::string bridge_message_prefix(std::string_view key) {
  std::string s(kMessagePrefix);
  s += key;
  s += '"';
  return s;
}

std::optional<BridgeMessage> decode_bridge_message(std::string_view text, std::string_view key) {
  if (key.empty() || text.size() > kMaxBridgeMessageBytes) return std::nullopt;
  // The key, where the bridge writes it, before anything else is read.
  if (text.size() < kMessagePrefix.size() + key.size() + 1 || !text.starts_with(kMessagePrefix) ||
      !same_key(text.substr(kMessagePrefix.size(), key.size()), key) || text[kMessagePrefix.size() + key.size()] != '"')
    return std::nullopt;
  if (!nesting_within(text, kMaxBridgeDepth)) return std::nullopt;
  if (auto fast = decode_as_written(text.substr(kMessagePrefix.size() + key.size() + 1))) return fast;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto k = doc.find("key");
  if (k == doc.end() || !k->is_string() || !same_key(k->get_ref<const std::string&>(), key)) return std::nullopt;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_unsigned()) return std::nullopt;
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) return std::nullopt;
  auto payload = doc.find("payload");
  auto bytes = doc.find("payloadBytes");
  const bool has_payload = payload != doc.end(), has_bytes = bytes != doc.end();
  if (has_payload == has_bytes) return std::nullopt;
  BridgeMessage m;
  m.id = id->get<std::uint64_t>();
  m.command = cmd->get<std::string>();
  if (has_bytes) {
    if (!bytes->is_string()) return std::nullopt;
    auto raw = base64_decode(bytes->get_ref<const std::string&>());
    if (!raw) return std::nullopt;
    m.payload = InvokePayload::raw(std::move(*raw));
  } else {
    m.payload = InvokePayload::json(std::move(*payload));
  }
  return m;
}

std::string dump_json(const nlohmann::json& value, bool ascii_only) {
  return value.dump(-1, ' ', ascii_only, nlohmann::json::error_handler_t::replace);
}

// The members in the order a sorted object writes them, without building one.
std::string format_reply(const InvokeResult& result) {
  if (result.ok && result.value_json) return "{\"ok\":true,\"value\":" + *result.value_json + "}";
  std::string value = dump_json(result.value);
  std::string reply;
  reply.reserve(value.size() + 24);
  if (result.ok) {
    reply += "{\"ok\":true,\"value\":";
    reply += value;
    reply += '}';
  } else {
    reply += "{\"error\":";
    reply += value;
    reply += ",\"ok\":false}";
  }
  return reply;
}

std::string delivery_json(std::string_view event, std::int64_t handler, std::string_view page,
                          std::string_view payload_json) {
  std::string s = "{\"event\":";
  s += dump_json(nlohmann::json(std::string(event)), true);
  s += ",\"handler\":";
  s += std::to_string(handler);
  s += ",\"page\":";
  s += dump_json(nlohmann::json(std::string(page)), true);
  s += ",\"payload\":";
  s += payload_json;
  s += '}';
  return s;
}

std::string delivery_script(std::string_view delivery_json) {
  std::string s(kDeliverPrefix);
  s += dump_json(nlohmann::json(std::string(delivery_json)), true);  // a JSON string is a script string
  s += kDeliverSuffix;
  return s;
}

std::string delivery_script(std::string_view event, std::int64_t handler, std::string_view page,
                            std::string_view payload_json) {
  return delivery_script(delivery_json(event, handler, page, payload_json));
}

std::optional<Delivery> parse_delivery_json(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto event = doc.find("event");
  auto handler = doc.find("handler");
  auto page = doc.find("page");
  auto payload = doc.find("payload");
  if (event == doc.end() || !event->is_string() || handler == doc.end() || !handler->is_number_integer() ||
      page == doc.end() || !page->is_string() || payload == doc.end())
    return std::nullopt;
  return Delivery{event->get<std::string>(), handler->get<std::int64_t>(), page->get<std::string>(), *payload};
}

std::optional<Delivery> parse_delivery_script(std::string_view script) {
  if (!script.starts_with(kDeliverPrefix) || !script.ends_with(kDeliverSuffix)) return std::nullopt;
  script.remove_prefix(kDeliverPrefix.size());
  script.remove_suffix(kDeliverSuffix.size());
  nlohmann::json text = nlohmann::json::parse(script, nullptr, false);
  if (text.is_discarded() || !text.is_string()) return std::nullopt;
  return parse_delivery_json(text.get_ref<const std::string&>());
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = bytes[i] << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace dornix::shell
