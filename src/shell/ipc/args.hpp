#pragma once
// Reading a native command's arguments from its payload, with the shell's rejection texts:
//   "invalid args `KEY` for command `CMD`: REASON", the reason being one of
//   "command CMD missing required key KEY"                        (required and absent, or the
//                                                                   payload is not an object)
//   "command CMD expected a value for key KEY but the IPC call used a bytes payload"
//   "invalid type: FOUND, expected WHAT"                          (the value has another type)
// Keys match exactly, case included. An optional argument is absent when its key is missing,
// its value is null, or the payload is not an object; a bytes payload fails it all the same.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "shell/ipc/payload.hpp"

namespace dornix::shell {

class Invoke;

// "invalid args `KEY` for command `CMD`: REASON"
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason);
// How the reader names a value it found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: FOUND, expected WHAT"
std::string invalid_type_reason(const nlohmann::json& found, std::string_view expected);

// Decoders of one argument value; an error carries the reason (not yet the "invalid args"
// frame). Specialised for bool ("a boolean"), std::string ("a string"), std::int64_t ("i64"),
// std::uint64_t ("u64"), double ("f64", integers accepted) and nlohmann::json (anything).
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<bool> {
  static base::Expected<bool> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<std::string> {
  static base::Expected<std::string> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<std::int64_t> {
  static base::Expected<std::int64_t> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<std::uint64_t> {
  static base::Expected<std::uint64_t> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<double> {
  static base::Expected<double> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<nlohmann::json> {
  static base::Expected<nlohmann::json> decode(const nlohmann::json& v) { return v; }
};

// The raw value under `key`: for a required argument the value (possibly JSON null, which
// the decoder then refuses), for an optional one the value or null when absent. The error is
// the full rejection text.
base::Expected<const nlohmann::json*> find_command_arg(std::string_view command, const InvokePayload& payload,
                                                       std::string_view key, bool required);

template <class T, class Decode>
base::Expected<T> read_command_arg_with(std::string_view command, const InvokePayload& payload, std::string_view key,
                                        Decode&& decode) {
  auto found = find_command_arg(command, payload, key, true);
  if (!found) return found.failure();
  base::Expected<T> value = decode(**found);
  if (!value) return base::Error{invalid_args_message(key, command, value.error())};
  return value;
}

template <class T, class Decode>
base::Expected<std::optional<T>> read_optional_command_arg_with(std::string_view command, const InvokePayload& payload,
                                                                std::string_view key, Decode&& decode) {
  auto found = find_command_arg(command, payload, key, false);
  if (!found) return found.failure();
  if (*found == nullptr) return std::optional<T>{};
  base::Expected<T> value = decode(**found);
  if (!value) return base::Error{invalid_args_message(key, command, value.error())};
  return std::optional<T>(std::move(*value));
}

// A required argument of the call (an Invoke).
template <class T, class Call>
base::Expected<T> read_command_arg(const Call& call, std::string_view key) {
  return read_command_arg_with<T>(call.command(), call.payload(), key, &ArgDecoder<T>::decode);
}
// An optional argument of the call (an Invoke): none when absent or null.
template <class T, class Call>
base::Expected<std::optional<T>> read_optional_command_arg(const Call& call, std::string_view key) {
  return read_optional_command_arg_with<T>(call.command(), call.payload(), key, &ArgDecoder<T>::decode);
}

// What a reading of the call's arguments gave, or nothing once the call has been rejected with
// its error, so that the command just returns.
template <class T, class Call>
std::optional<T> or_reject(const Call& call, base::Expected<T> read) {
  if (!read) {
    call.reject(read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The argument `key` of the call (an Invoke), or nothing once the call has been rejected;
// a std::optional T reads an optional argument.
template <class T, class Call>
std::optional<T> arg_or_reject(const Call& call, std::string_view key) {
  if constexpr (kIsOptional<T>) {
    return or_reject(call, read_optional_command_arg<typename T::value_type>(call, key));
  } else {
    return or_reject(call, read_command_arg<T>(call, key));
  }
}

}  // namespace dornix::shell
