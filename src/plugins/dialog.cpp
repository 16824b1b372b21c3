/*
 * Answers the page's dialog commands: message, open and save. handle_invoke first reads and checks
 * the arguments through the helpers above it, which return an error at the first bad one, and only
 * a complete request reaches the dialog service. The service gets a callback that holds its own
 * copy of the call and resolves it with the user's answer. initialise shares the same service with
 * the application.
 */
#include "plugins/dialog.hpp"

#include "plugins/page_scripts.hpp"
#include "shell/core/invoke.hpp"

namespace dornix::plugins {

namespace {

using json = nlohmann::json;

base::Expected<shell::MessageKind> read_kind(const shell::Invoke& call) {
  // Two layers: the outer one fails when the argument cannot be read, the inner one is empty when
  // it was not given, which means info.
  auto kind = shell::read_optional_command_arg<std::string>(call, "kind");
  if (!kind) return kind.failure();
  if (!*kind || **kind == "info") return shell::MessageKind::Info;
  if (**kind == "warning") return shell::MessageKind::Warning;
  if (**kind == "error") return shell::MessageKind::Error;
  return base::Error{shell::invalid_args_message(
      "kind", call.command(), "unknown variant `" + **kind + "`, expected one of `info`, `warning`, `error`")};
}

base::Expected<std::string> label_of(const json& object, const char* key, std::string_view command) {
  // A missing key and a value of another type give the same error, reported against the buttons
  // argument with the key named in the reason.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return base::Error{
        shell::invalid_args_message("buttons", command, std::string("the label `") + key + "` is not a text")};
  return it->get<std::string>();
}

// "Ok", "OkCancel", "YesNo", "YesNoCancel", or custom labels {ok}, {ok, cancel},
// {yes, no, cancel}.
base::Expected<shell::MessageButtons> read_buttons(const shell::Invoke& call) {
  // Read as raw JSON because the argument may be a string or an object; the shape is told apart
  // below.
  auto value = shell::read_optional_command_arg<json>(call, "buttons");
  if (!value) return value.failure();
  if (!*value) return shell::MessageButtons::ok();
  const json& v = **value;
  const std::string_view command = call.command();
  if (v.is_string()) {
    const auto name = v.get<std::string>();
    if (name == "Ok") return shell::MessageButtons::ok();
    if (name == "OkCancel") return shell::MessageButtons::ok_cancel();
    if (name == "YesNo") return shell::MessageButtons::yes_no();
    if (name == "YesNoCancel") return shell::MessageButtons::yes_no_cancel();
    return base::Error{shell::invalid_args_message(
        "buttons", command,
        "unknown variant `" + name + "`, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`")};
  }
  if (v.is_object()) {
    // The presence of "yes" alone picks the three-button form, so {yes, no} without cancel is an
    // error and an "ok" beside them is ignored.
    if (v.contains("yes")) {
      // All three are read before the checks; when several are bad, the first in the order yes,
      // no, cancel is reported.
      auto yes = label_of(v, "yes", command), no = label_of(v, "no", command), cancel = label_of(v, "cancel", command);
      if (!yes) return yes.failure();
      if (!no) return no.failure();
      if (!cancel) return cancel.failure();
      return shell::MessageButtons::yes_no_cancel_custom(*yes, *no, *cancel);
    }
    auto ok = label_of(v, "ok", command);
    if (!ok) return ok.failure();
    // Only a missing cancel gives the single button; one that is present but not a string is an
    // error.
    if (!v.contains("cancel")) return shell::MessageButtons::ok_custom(*ok);
    auto cancel = label_of(v, "cancel", command);
    if (!cancel) return cancel.failure();
    return shell::MessageButtons::ok_cancel_custom(*ok, *cancel);
  }
  return base::Error{shell::invalid_args_message("buttons", command, shell::invalid_type_reason(v, "a button set"))};
}

// One malformed entry refuses the whole list. An absent argument gives no filters, and an empty
// extensions array is accepted as it is.
base::Expected<std::vector<shell::FileFilter>> read_filters(const shell::Invoke& call) {
  auto value = shell::read_optional_command_arg<json>(call, "filters");
  if (!value) return value.failure();
  std::vector<shell::FileFilter> out;
  if (!*value) return out;
  const auto bad = [&] {
    return base::Error{
        shell::invalid_args_message("filters", call.command(), "expected a list of {name, extensions} objects")};
  };
  if (!(*value)->is_array()) return bad();
  for (const auto& f : **value) {
    // The order matters: f is const, and operator[] on a const object requires the key to exist,
    // so contains comes before each lookup.
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return bad();
    shell::FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return bad();
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Shared by open and save. Arguments are read in a fixed order and the first failure is returned,
// so a partly filled dialog never leaves here.
base::Expected<shell::FileDialog> read_file_dialog(const shell::Invoke& call, bool open) {
  shell::FileDialog d;
  auto title = shell::read_optional_command_arg<std::string>(call, "title");
  if (!title) return title.failure();
  d.title = title->value_or("");
  auto path = shell::read_optional_command_arg<std::string>(call, "defaultPath");
  if (!path) return path.failure();
  d.default_path = *path;
  auto filters = read_filters(call);
  if (!filters) return filters.failure();
  d.filters = std::move(*filters);
  // A save request does not read these two, so values sent for them are ignored and the fields
  // keep their defaults.
  if (open) {
    auto directory = shell::read_optional_command_arg<bool>(call, "directory");
    if (!directory) return directory.failure();
    d.directory = directory->value_or(false);
    auto multiple = shell::read_optional_command_arg<bool>(call, "multiple");
    if (!multiple) return multiple.failure();
    d.multiple = multiple->value_or(false);
  }
  return d;
}

}  // namespace

base::Expected<void> DialogPlugin::initialise(shell::AppHandle& app, const nlohmann::json*) {
  // handle_invoke uses service_ without a check, so its absence is reported here.
  if (!service_) return base::Error{"no dialog service"};
  app.manage<shell::Dialogs>(service_);
  return {};
}

std::string DialogPlugin::page_script() const { return std::string(dialog_script()); }

// True means that the command is one of this plugin's, even when a bad argument ends it early;
// false is left for names it does not know.
bool DialogPlugin::handle_invoke(const std::string& command, const shell::Invoke& call) {
  if (command == "message") {
    auto message = shell::arg_or_reject<std::string>(call, "message");
    if (!message) return true;
    // The title is optional inside the result: a failed read ends the command, while an absent
    // title becomes an empty one.
    auto title = shell::arg_or_reject<std::optional<std::string>>(call, "title");
    if (!title) return true;
    auto kind = shell::or_reject(call, read_kind(call));
    if (!kind) return true;
    auto buttons = shell::or_reject(call, read_buttons(call));
    if (!buttons) return true;
    shell::MessageDialog dialog{title->value_or(""), std::move(*message), *kind, std::move(*buttons),
                                call.window().label()};
    // The callback captures the call by value, since it may run after this function and its
    // reference are gone.
    service_->show_message(std::move(dialog),
                           [call](shell::MessageAnswer answer) { call.resolve(shell::message_answer_text(answer)); });
    return true;
  }
  if (command == "open") {
    auto dialog = shell::or_reject(call, read_file_dialog(call, true));
    if (!dialog) return true;
    // Read before the dialog is moved into the service; the callback needs it to choose the shape
    // of the answer.
    const bool multiple = dialog->multiple;
    service_->pick_open(std::move(*dialog), [call, multiple](std::optional<std::vector<std::string>> paths) {
      // No selection resolves with null rather than an error, and the empty check also keeps
      // front() off an empty list.
      if (!paths || paths->empty()) return (void)call.resolve(nullptr);
      // The shape follows the request and not the number of paths: one file picked with multiple
      // set is still a list of one, and without it a plain string.
      if (multiple) return (void)call.resolve(json(*paths));
      call.resolve(paths->front());
    });
    return true;
  }
  if (command == "save") {
    auto dialog = shell::or_reject(call, read_file_dialog(call, false));
    if (!dialog) return true;
    service_->pick_save(std::move(*dialog), [call](std::optional<std::string> path) {
      if (!path) return (void)call.resolve(nullptr);
      call.resolve(*path);
    });
    return true;
  }
  return false;
}

}  // namespace dornix::plugins
