/*
 * Compiles the scope of addresses once at start, then checks each address a page asks for against
 * it and hands the allowed ones to the opener in a spawned task. That task answers the call.
 */
#include "plugins/shell_open.hpp"

#include "plugins/page_scripts.hpp"
#include "shell/core/invoke.hpp"

namespace dornix::plugins {

base::Expected<void> ShellOpenPlugin::initialise(shell::AppHandle& app, const nlohmann::json* settings) {
  if (!service_) return base::Error{"no URL opener"};
  // Without an expression no page may open anything.
  if (settings != nullptr && settings->is_object() && settings->contains("open")) {
    const auto& open = (*settings)["open"];
    // A setting that is present but unusable fails the initialisation, unlike a missing one, which
    // only leaves the scope empty.
    if (!open.is_string()) return base::Error{"the shell's `open` setting is not a text"};
    auto scope = shell::UrlOpenScope::make(open.get<std::string>());
    if (!scope) return base::Error{"the shell's `open` expression does not compile: " + scope.error()};
    scope_ = std::move(*scope);
  }
  app.manage<shell::UrlOpener>(service_);
  return {};
}

std::string ShellOpenPlugin::page_script() const { return std::string(links_script()); }

bool ShellOpenPlugin::handle_invoke(const std::string& command, const shell::Invoke& call) {
  if (command != "open") return false;
  auto path = shell::arg_or_reject<std::string>(call, "path");
  // True also for a refused call: the command was this plugin's and has had its answer.
  if (!path) return true;
  auto with = shell::arg_or_reject<std::optional<nlohmann::json>>(call, "with");
  if (!with) return true;
  if (*with) return call.reject("opening with a named program is not offered"), true;
  // The empty scope is tested first, so it refuses every address and is never dereferenced.
  if (!scope_ || !scope_->allows(*path))
    return call.reject("the address `" + *path + "` is not allowed to be opened"), true;
  // A copy for the task, which then does not depend on the plugin through `this`.
  auto service = service_;
  call.app().spawn([service, url = std::move(*path), call] {
    auto opened = service->open_url(url);
    if (opened)
      call.resolve(nullptr);
    else
      call.reject("cannot open " + url + ": " + opened.error());
  });
  return true;
}

}  // namespace dornix::plugins
