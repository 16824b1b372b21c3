#include "platform/single_instance.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "platform/single_instance_internal.hpp"

namespace dornix::platform {

namespace {

// The arguments and working folder of a well-formed message; nothing otherwise.
std::optional<std::pair<std::vector<std::string>, std::string>> decode_body(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    list.push_back(a.get<std::string>());
  }
  return std::pair{std::move(list), cwd->get<std::string>()};
}

}  // namespace

bool valid_instance_identifier(std::string_view id) {
  if (id.empty() || id.size() > 100 || id.front() == '.') return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint32_t instance_message_length(const unsigned char head[4]) {
  return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
         std::uint32_t{head[3]};
}

bool deliver_instance_message(const SecondInstanceHandler& handler, std::string_view body) {
  auto message = decode_body(body);
  if (!message) return false;
  try {
    if (handler) handler(std::move(message->first), std::move(message->second));
  } catch (const std::exception& e) {
    base::log("dornix", std::string("second-launch handler failed: ") + e.what());
  }
  return true;
}

std::string SingleInstance::encode_message(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::json j = {{"args", args}, {"cwd", cwd}};
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  return out + body;
}

}  // namespace dornix::platform
