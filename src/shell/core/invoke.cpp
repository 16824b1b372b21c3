/*
 * Answers page calls at most once and words the two messages for commands that nothing serves;
 * resolve() and reject() both go through reply(), which picks the text sink or the plain one.
 */
#include "shell/core/invoke.hpp"

#include "shell/ipc/bridge.hpp"

namespace dornix::shell {

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Responder Responder::for_page(TextSink sink) {
  Responder r;
  // A default responder has no state and would refuse every reply, so one is made here.
  r.state_ = std::make_shared<State>();
  r.state_->text = std::move(sink);
  return r;
}

bool Responder::reply(InvokeResult result) const {
  // The exchange is atomic: of several threads answering at once, one reads false and goes on.
  if (!state_ || state_->used.exchange(true)) return false;
  if (state_->text) {
    // Moved out first, so what the sink captured is freed after this call even while copies live
    // on.
    TextSink text = std::move(state_->text);
    state_->text = nullptr;
    text(format_reply(result));
    return true;
  }
  Sink sink = std::move(state_->sink);
  state_->sink = nullptr;
  if (sink) sink(std::move(result));
  return true;
}

bool Responder::resolve(nlohmann::json value) const { return reply(InvokeResult::success(std::move(value))); }
bool Responder::reject(nlohmann::json error) const { return reply(InvokeResult::failure(std::move(error))); }
bool Responder::used() const { return state_ && state_->used.load(); }

Invoke::Invoke(std::string command, InvokePayload payload, Window window, Responder responder, MatchedGrants grants)
    : call_(std::make_shared<const Call>(Call{std::move(command), std::move(payload), std::move(grants)})),
      window_(std::move(window)),
      responder_(std::move(responder)) {}

std::string command_not_found(std::string_view command) {
  std::string s = "Command ";
  s += command;
  s += " not found";
  return s;
}

std::string command_not_offered(std::string_view command) {
  std::string s = "Command ";
  s += command;
  s += " is not offered by this shell";
  return s;
}

}  // namespace dornix::shell
