#include "platform/single_instance.hpp"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "platform/single_instance_internal.hpp"

namespace dornix::platform {

namespace {

// Reads a hand-over body as it is parsed, keeping only what a message may hold: an object
// whose "args" is an array of strings and whose "cwd" is a string; other members are skipped.
// Nesting deeper than a message can need, or a parse that runs past its time, stops at once,
// so a body of a megabyte of brackets costs no more than reading it.
class MessageReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr std::size_t kMaxDepth = 8;
  static constexpr auto kTimeLimit = std::chrono::milliseconds(250);

  bool null() override { return value(Kind::Other); }
  bool boolean(bool) override { return value(Kind::Other); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& text) override {
    if (!value(Kind::String)) return false;
    if (depth_ == 2 && in_args_) args_.push_back(std::move(text));
    if (depth_ == 1 && member_ == Member::Cwd) {
      cwd_ = std::move(text);
      have_cwd_ = true;
    }
    return true;
  }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& name) override {
    if (!in_time()) return false;
    if (depth_ == 1) member_ = name == "args" ? Member::Args : name == "cwd" ? Member::Cwd : Member::Other;
    return true;
  }
  bool end_object() override {
    --depth_;
    return in_time();
  }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override {
    if (depth_ == 2 && in_args_) {
      in_args_ = false;
      have_args_ = true;
    }
    --depth_;
    return in_time();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return have_args_ && have_cwd_; }
  std::vector<std::string> take_args() { return std::move(args_); }
  std::string take_cwd() { return std::move(cwd_); }

 private:
  enum class Kind { Object, Array, String, Other };
  enum class Member { Args, Cwd, Other };

  bool in_time() {
    // The clock is read now and then: a token costs far less than a reading.
    if (++tokens_ % 1024 != 0) return true;
    return std::chrono::steady_clock::now() < deadline_;
  }

  // A value where one may stand: the body itself is an object; "args" an array of strings,
  // "cwd" a string; the values of other members anything.
  bool value(Kind kind) {
    if (!in_time()) return false;
    if (depth_ == 0) return kind == Kind::Object;
    if (depth_ == 1 && member_ == Member::Args) return kind == Kind::Array;
    if (depth_ == 1 && member_ == Member::Cwd) return kind == Kind::String;
    if (depth_ == 2 && in_args_) return kind == Kind::String;
    return true;
  }

  bool open(Kind kind) {
    if (!value(kind) || depth_ >= kMaxDepth) return false;
    if (depth_ == 1 && member_ == Member::Args) {
      in_args_ = true;
      args_.clear();  // a repeated member counts as its last value, as a parser keeps it
    }
    ++depth_;
    return true;
  }

  const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kTimeLimit;
  std::size_t tokens_ = 0;
  std::size_t depth_ = 0;
  Member member_ = Member::Other;
  bool in_args_ = false;
  bool have_args_ = false;
  bool have_cwd_ = false;
  std::vector<std::string> args_;
  std::string cwd_;
};

// The arguments and working folder of a well-formed message; nothing otherwise.
std::optional<std::pair<std::vector<std::string>, std::string>> decode_body(std::string_view body) {
  MessageReader reader;
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader) || !reader.complete()) return std::nullopt;
  return std::pair{reader.take_args(), reader.take_cwd()};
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

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

SingleInstance::Acquired SingleInstance::primary(std::unique_ptr<Impl> impl) {
  return Acquired{Role::Primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl))), {}};
}

bool SingleInstance::guarding() const { return impl_->guarding; }
const std::filesystem::path& SingleInstance::folder() const { return impl_->folder; }

base::Expected<void> start_instance_listener(SingleInstance::Impl& guard, SecondInstanceHandler handler) {
  guard.handler = std::move(handler);
  SingleInstance::Impl* raw = &guard;
  auto thread = base::spawn_named_thread("dornix-single-instance", 512 * 1024, [raw] { raw->listen_loop(); });
  if (!thread) return base::Error{"cannot start the listener: " + thread.error()};
  guard.listener = std::move(*thread);
  guard.guarding = true;
  return {};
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
