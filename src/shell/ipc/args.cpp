/*
 * Finds a command's arguments in a call's payload, turns JSON values into C++ types and words the
 * errors. A lookup yields a pointer into the payload, which a decoder then converts or rejects
 * with a reason. Lookup errors are complete messages, while decoder errors are only the reason, to
 * be wrapped by invalid_args_message with the key and command. Decoding is strict about types: no
 * strings are read as numbers, and no floats as integers.
 */
#include "shell/ipc/args.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace dornix::shell {

namespace {

// A float as the reader prints it: the shortest text that reads back the same, with a
// decimal point kept for whole numbers so that 1.0 does not look like an integer.
std::string float_text(double d) {
  // Handled first, because neither text has a point or an exponent and ".0" would be added to it
  // below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // 1.0 is printed as "1" and becomes "1.0"; 0.5 and 1e+300 already show that they are floats and
  // stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A string value as the reader quotes it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and up, don't turn negative and pass
  // for control characters; they are copied through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// "invalid KIND: FOUND, expected WHAT"
std::string found_reason(std::string_view kind, const nlohmann::json& found, std::string_view expected) {
  std::string s = "invalid ";
  s += kind;
  s += ": ";
  s += describe_json_value(found);
  s += ", expected ";
  s += expected;
  return s;
}

// For a value of the right kind that doesn't fit the range; a value of the wrong kind gets
// invalid_type_reason instead.
std::string invalid_value_reason(const nlohmann::json& found, std::string_view expected) {
  return found_reason("value", found, expected);
}

}  // namespace

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

// Scalars are shown with their value, but arrays and objects only by kind, so the message stays
// short however large they are.
std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Signed and unsigned integers are stored apart and need separate reads: a value above the
    // signed maximum would come out negative through int64_t.
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
  }
  // Every kind returns inside the switch; this only gives the function a result for a value
  // outside the enumeration.
  return "null";
}

std::string invalid_type_reason(const nlohmann::json& found, std::string_view expected) {
  return found_reason("type", found, expected);
}

base::Expected<bool> ArgDecoder<bool>::decode(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return base::Error{invalid_type_reason(v, "a boolean")};
}

base::Expected<std::string> ArgDecoder<std::string>::decode(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::Error{invalid_type_reason(v, "a string")};
}

base::Expected<std::int64_t> ArgDecoder<std::int64_t>::decode(const nlohmann::json& v) {
  // Tested first because is_number_integer() is true for unsigned values too, and the range check
  // would be skipped. 9223372036854775808, one above the maximum, gives "invalid value: integer
  // `9223372036854775808`, expected i64".
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::Error{invalid_value_reason(v, "i64")};
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return base::Error{invalid_type_reason(v, "i64")};
}

base::Expected<std::uint64_t> ArgDecoder<std::uint64_t>::decode(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The order matters here as well: unsigned values have already returned. -1 gives "invalid
  // value: integer `-1`, expected u64", whereas 1.0 falls through to the type error.
  if (v.is_number_integer()) return base::Error{invalid_value_reason(v, "u64")};  // negative
  return base::Error{invalid_type_reason(v, "u64")};
}

base::Expected<double> ArgDecoder<double>::decode(const nlohmann::json& v) {
  // Integers are accepted as well, so 3 decodes to 3.0; those beyond 2^53 may be rounded.
  if (v.is_number()) return v.get<double>();
  return base::Error{invalid_type_reason(v, "f64")};
}

// The pointer returned refers into `payload` and is valid only while that lives unchanged. Null
// means an optional argument was not given; a required one is never reported that way.
base::Expected<const nlohmann::json*> find_command_arg(std::string_view command, const InvokePayload& payload,
                                                       std::string_view key, bool required) {
  // A bytes payload has no keys, so even an optional argument is an error here rather than absent.
  if (payload.is_bytes()) {
    std::string reason = "command ";
    reason += command;
    reason += " expected a value for key ";
    reason += key;
    reason += " but the IPC call used a bytes payload";
    return base::Error{invalid_args_message(key, command, reason)};
  }
  const nlohmann::json* found = nullptr;
  // Any other JSON value, an array for instance, is treated like an object without the key.
  if (payload.value.is_object()) {
    auto it = payload.value.find(key);
    if (it != payload.value.end()) found = &*it;
  }
  if (found == nullptr) {
    if (!required) return static_cast<const nlohmann::json*>(nullptr);
    std::string reason = "command ";
    reason += command;
    reason += " missing required key ";
    reason += key;
    return base::Error{invalid_args_message(key, command, reason)};
  }
  // An explicit null counts as absent for an optional argument. For a required one it is passed
  // on, and a string decoder, say, then reports "invalid type: null, expected a string".
  if (!required && found->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return found;
}

}  // namespace dornix::shell
