#pragma once
// The arguments and the answer of one native command call, as plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dornix::shell {

// The arguments of a call: a JSON value as the page gave it (usually an object whose keys are
// the argument names, but kept as given), or raw bytes.
struct InvokePayload {
  nlohmann::json value;                            // null when the call carried bytes
  std::optional<std::vector<std::uint8_t>> bytes;  // set for a raw-bytes call

  static InvokePayload json(nlohmann::json v) { return {std::move(v), std::nullopt}; }
  static InvokePayload raw(std::vector<std::uint8_t> b) { return {nullptr, std::move(b)}; }
  bool is_bytes() const { return bytes.has_value(); }
};

// One call of a page as the window system hands it to the core, once it has checked that the
// bridge's key came with it: the command's name and its arguments.
struct BridgeCall {
  std::string command;
  InvokePayload payload;
};

// The answer of a call: ok with a JSON value, or an error, which rejects the page's call with
// that JSON value (a string for every error the shell and the product give).
struct InvokeResult {
  bool ok = true;
  nlohmann::json value;
  // The value already serialised as compact JSON, sent instead of `value` when set: for a
  // record whose key order the page sees.
  std::optional<std::string> value_json;
  static InvokeResult success(nlohmann::json v) { return {true, std::move(v), std::nullopt}; }
  static InvokeResult success_json(std::string text) { return {true, nullptr, std::move(text)}; }
  static InvokeResult failure(nlohmann::json error) { return {false, std::move(error), std::nullopt}; }
};

}  // namespace dornix::shell
