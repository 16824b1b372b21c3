#include "shell/ipc/bridge.hpp"

#include <algorithm>

#include "shell/ipc/bridge_js.hpp"

namespace dornix::shell {

namespace {

constexpr std::string_view kMessagePrefix = "{\"key\":\"";
constexpr std::string_view kDeliverPrefix = "window.__DORNIX_IPC__.__deliver(";
constexpr std::string_view kDeliverSuffix = ");";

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

// A line of calls exactly as the bridge script writes it (a message after its key and comma):
// "id":N,"cmd":"NAME","payload":VALUE} or "id":N,"cmd":"NAME","payloadBytes":"BASE64"}
// with a plain name (printable ASCII, no escapes). Only the payload is parsed. Anything else
// gives nothing, and the full parse decides; on the shapes taken here both give the same.
std::optional<BridgeMessage> decode_as_written(std::string_view rest) {
  if (!consume(rest, "\"id\":")) return std::nullopt;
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
  m.call.command.assign(rest.data(), end);
  rest.remove_prefix(end + 1);
  if (!rest.ends_with('}')) return std::nullopt;
  rest.remove_suffix(1);
  if (consume(rest, ",\"payload\":")) {
    if (rest == "{}") {
      m.call.payload = InvokePayload::json(nlohmann::json::object());
      return m;
    }
    nlohmann::json value = nlohmann::json::parse(rest, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    m.call.payload = InvokePayload::json(std::move(value));
    return m;
  }
  if (consume(rest, ",\"payloadBytes\":\"") && rest.ends_with('"')) {
    rest.remove_suffix(1);
    if (rest.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    auto raw = base64_decode(rest);
    if (!raw) return std::nullopt;
    m.call.payload = InvokePayload::raw(std::move(*raw));
    return m;
  }
  return std::nullopt;
}

// The members of a parsed message or line, but for the key.
std::optional<BridgeMessage> decode_members(nlohmann::json& doc) {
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
  m.call.command = cmd->get<std::string>();
  if (has_bytes) {
    if (!bytes->is_string()) return std::nullopt;
    auto raw = base64_decode(bytes->get_ref<const std::string&>());
    if (!raw) return std::nullopt;
    m.call.payload = InvokePayload::raw(std::move(*raw));
  } else {
    m.call.payload = InvokePayload::json(std::move(*payload));
  }
  return m;
}

// What every text is refused for before it is parsed: the JSON parser takes a NUL for the end of
// its input, and the bridge writes nothing after the closing brace: either would let text ride
// along unread. `depth` is what the text may nest.
bool parsable(std::string_view text, std::size_t depth) {
  return text.find('\0') == std::string_view::npos && text.ends_with('}') && nesting_within(text, depth);
}

}  // namespace

std::string make_bridge_script() { return std::string(page_bridge_absent_js()); }

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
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
  const std::size_t after_key = kMessagePrefix.size() + key.size() + 1;
  if (text.size() < after_key || !text.starts_with(kMessagePrefix) ||
      !same_key(text.substr(kMessagePrefix.size(), key.size()), key) || text[after_key - 1] != '"')
    return std::nullopt;
  if (!parsable(text, kMaxBridgeDepth)) return std::nullopt;
  if (text.size() > after_key && text[after_key] == ',')
    if (auto fast = decode_as_written(text.substr(after_key + 1))) return fast;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto k = doc.find("key");
  if (k == doc.end() || !k->is_string() || !same_key(k->get_ref<const std::string&>(), key)) return std::nullopt;
  return decode_members(doc);
}

std::optional<BridgeMessage> decode_call_line(std::string_view line, std::size_t key_size) {
  // The bound of the message the line stands for: {"key":"K", and the line.
  if (key_size == 0 || line.size() > kMaxBridgeMessageBytes - std::min(kMaxBridgeMessageBytes, key_size + 10))
    return std::nullopt;
  // The line lacks the message's opening brace.
  if (!parsable(line, kMaxBridgeDepth - 1)) return std::nullopt;
  if (auto fast = decode_as_written(line)) return fast;
  std::string text = "{";
  text += line;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.contains("key")) return std::nullopt;
  return decode_members(doc);
}

std::string dump_json(const nlohmann::json& value, bool ascii_only) {
  return value.dump(-1, ' ', ascii_only, nlohmann::json::error_handler_t::replace);
}

std::string invalid_message_reply() { return format_reply(InvokeResult::failure(std::string(kInvalidBridgeMessage))); }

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

std::optional<std::uint64_t> call_id_of(std::string_view line) {
  constexpr std::string_view head = "\"id\":";
  if (!line.starts_with(head)) return std::nullopt;
  std::uint64_t id = 0;
  std::size_t at = head.size(), digits = 0;
  // The page numbers its calls from 1, far below 10^17.
  while (at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 17) {
    id = id * 10 + static_cast<std::uint64_t>(line[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || id == 0 || at == line.size() || line[at] != ',') return std::nullopt;
  return id;
}

std::string reply_entry(std::uint64_t id, std::string_view reply) {
  std::string s = "[";
  s += std::to_string(id);
  s += ',';
  s += reply;
  s += ']';
  return s;
}

std::string event_entry(std::string_view delivery) {
  std::string s = "[0,";
  s += delivery;
  s += ']';
  return s;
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
