#pragma once
// One native command call from a page: what the shell hands to a command family, a plugin or
// the application's command dispatcher, and the one-shot means of answering it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/handle.hpp"
#include "shell/ipc/access.hpp"
#include "shell/ipc/payload.hpp"

namespace dornix::shell {

// The means of answering one call, usable once from any thread: the first answer goes to the
// page and every later one is ignored. Copies share that one use. A responder whose last copy
// is destroyed without being used sends NO answer: the page's call then stays pending. That is
// deliberate: a task that dies in a fatal error must not answer on its way out.
class Responder {
 public:
  using Sink = std::function<void(InvokeResult)>;
  Responder() = default;  // answers nowhere
  explicit Responder(Sink sink);
  // Answers a page with the bridge's reply text.
  using TextSink = std::function<void(std::string reply)>;
  static Responder for_page(TextSink sink);

  bool resolve(nlohmann::json value) const;  // false when already used
  bool reject(nlohmann::json error) const;   // false when already used
  bool reply(InvokeResult result) const;     // false when already used
  bool used() const;

 private:
  struct State {
    std::atomic<bool> used{false};
    Sink sink;
    TextSink text;
  };
  std::shared_ptr<State> state_;
};

// One admitted call. Copies share the responder.
class Invoke {
 public:
  Invoke(std::string command, InvokePayload payload, Window window, Responder responder, MatchedGrants grants = {});

  const std::string& command() const { return call_->command; }
  const InvokePayload& payload() const { return call_->payload; }
  // The calling window; its label is also the calling web view's label.
  const Window& window() const { return window_; }
  const AppHandle& app() const { return window_.app(); }
  // The grants of the access table that admitted the call.
  const MatchedGrants& grants() const { return call_->grants; }
  const Responder& responder() const { return responder_; }

  bool resolve(nlohmann::json value) const { return responder_.resolve(std::move(value)); }
  bool reject(nlohmann::json error) const { return responder_.reject(std::move(error)); }

 private:
  struct Call {
    std::string command;
    InvokePayload payload;
    MatchedGrants grants;
  };
  std::shared_ptr<const Call> call_;  // one allocation per call, shared by the copies
  Window window_;
  Responder responder_;
};

// "Command NAME not found": the dispatcher did not know the name.
std::string command_not_found(std::string_view command);
// "Command NAME is not offered by this shell": granted, but nothing here carries it out.
std::string command_not_offered(std::string_view command);

}  // namespace dornix::shell

// The argument readers work on an Invoke; having one means having them.
#include "shell/ipc/args.hpp"  // IWYU pragma: export
