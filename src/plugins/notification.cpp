#include "plugins/notification.hpp"

#include <functional>
#include <vector>

#include "plugins/page_scripts.hpp"
#include "shell/core/context.hpp"
#include "shell/core/invoke.hpp"
#include "shell/ipc/bridge.hpp"

namespace dornix::plugins {

namespace {

using json = nlohmann::json;
using State = NotificationPlugin::State;

constexpr std::uint32_t kMaxIconSide = 256;

constexpr std::string_view kNoChannels = "notification channels are not offered on this desktop";
constexpr std::string_view kNoActionTypes = "notification action types are not offered on this desktop";
constexpr std::string_view kNoListeners =
    "notification listeners are not offered on this desktop: a page hears its notifications as the events "
    "dornix:notification-clicked and dornix:notification-closed";

std::string_view state_text(bool granted) { return granted ? "granted" : "denied"; }

base::Expected<std::uint32_t> icon_side(const json& icon, const char* key) {
  auto it = icon.find(key);
  if (it == icon.end() || !it->is_number_unsigned()) return base::Error{std::string("no whole number `") + key + "`"};
  const auto side = it->get<std::uint64_t>();
  if (side == 0 || side > kMaxIconSide)
    return base::Error{std::string("`") + key + "` is " + std::to_string(side) + ", not 1 to 256"};
  return static_cast<std::uint32_t>(side);
}

// {width, height, rgba}: at most 256 pixels a side, the RGBA rows in base64, 4 bytes a pixel.
base::Expected<shell::NotificationImage> read_icon(const json& icon) {
  if (!icon.is_object()) return base::Error{shell::invalid_type_reason(icon, "{width, height, rgba}")};
  auto width = icon_side(icon, "width");
  if (!width) return base::Error{width.error()};
  auto height = icon_side(icon, "height");
  if (!height) return base::Error{height.error()};
  auto rgba = icon.find("rgba");
  if (rgba == icon.end() || !rgba->is_string()) return base::Error{"no base64 text `rgba`"};
  auto bytes = shell::base64_decode(rgba->get_ref<const std::string&>());
  if (!bytes) return base::Error{"`rgba` is not base64"};
  const std::size_t expected = std::size_t{*width} * *height * 4;
  if (bytes->size() != expected)
    return base::Error{"`rgba` holds " + std::to_string(bytes->size()) + " bytes, not " + std::to_string(expected)};
  return shell::NotificationImage{std::move(*bytes), *width, *height};
}

base::Expected<shell::NotificationRequest> read_request(std::string_view command, const shell::InvokePayload& payload,
                                                        const State& state) {
  auto title =
      shell::read_command_arg_with<std::string>(command, payload, "title", &shell::ArgDecoder<std::string>::decode);
  if (!title) return base::Error{title.error()};
  auto body = shell::read_optional_command_arg_with<std::string>(command, payload, "body",
                                                                 &shell::ArgDecoder<std::string>::decode);
  if (!body) return base::Error{body.error()};
  auto icon = shell::read_optional_command_arg_with<json>(command, payload, "icon", &shell::ArgDecoder<json>::decode);
  if (!icon) return base::Error{icon.error()};
  shell::NotificationRequest request{state.app_name, std::move(*title), body->value_or(""), state.window_icon};
  if (*icon) {
    auto image = read_icon(**icon);
    if (!image) return base::Error{shell::invalid_args_message("icon", command, image.error())};
    request.image = std::move(*image);
  }
  return request;
}

base::Expected<std::vector<std::uint64_t>> read_ids(const json& list, std::string_view command) {
  if (!list.is_array())
    return base::Error{shell::invalid_args_message("notifications", command,
                                                   shell::invalid_type_reason(list, "a list of notification ids"))};
  std::vector<std::uint64_t> ids;
  for (const auto& id : list) {
    if (!id.is_number_unsigned())
      return base::Error{
          shell::invalid_args_message("notifications", command, shell::invalid_type_reason(id, "a notification id"))};
    ids.push_back(id.get<std::uint64_t>());
  }
  return ids;
}

std::map<std::uint64_t, NotificationPlugin::Shown>::iterator by_desktop_id(State& state, std::uint64_t desktop_id) {
  for (auto it = state.shown.begin(); it != state.shown.end(); ++it)
    if (it->second.desktop_id == desktop_id) return it;
  return state.shown.end();
}

// A notification that has gone tells its window once.
void forget(State& state, std::map<std::uint64_t, NotificationPlugin::Shown>::iterator it, shell::NotificationEnd end) {
  const std::uint64_t id = it->first;
  const NotificationPlugin::Shown shown = std::move(it->second);
  state.shown.erase(it);
  shown.tell(kNotificationClosed, {{"id", id}, {"reason", shell::notification_end_text(end)}});
}

}  // namespace

base::Expected<void> NotificationPlugin::initialise(shell::AppHandle& app, const nlohmann::json*) {
  if (!service_) return base::Error{"no notification service"};
  const auto& context = app.context();
  state_->app_name = context.settings.display_name.value_or(context.package_identity.name);
  if (const auto& icon = context.window_icon)
    state_->window_icon = shell::NotificationImage{{icon->rgba.begin(), icon->rgba.end()}, icon->width, icon->height};
  std::weak_ptr<State> weak = state_;
  service_->set_sink({[weak](std::uint64_t desktop_id) {
                        auto state = weak.lock();
                        if (!state) return;
                        auto it = by_desktop_id(*state, desktop_id);
                        if (it != state->shown.end()) it->second.tell(kNotificationClicked, {{"id", it->first}});
                      },
                      [weak](std::uint64_t desktop_id, shell::NotificationEnd end) {
                        auto state = weak.lock();
                        if (!state) return;
                        auto it = by_desktop_id(*state, desktop_id);
                        if (it != state->shown.end()) forget(*state, it, end);
                      }});
  return {};
}

std::string NotificationPlugin::page_script() const { return std::string(notification_script()); }

bool NotificationPlugin::handle_invoke(const std::string& command, const shell::Invoke& call) {
  auto service = service_;
  auto state = state_;

  // There is no prompt on a desktop: what the page may do is the access table's, and whether
  // a notification can be shown is whether the desktop has a notification service.
  const auto permission = [&](std::function<json(bool)> answer) {
    service->available([call, answer = std::move(answer)](bool granted) { call.resolve(answer(granted)); });
    return true;
  };
  if (command == "is_permission_granted") return permission([](bool granted) { return json(granted); });
  if (command == "request_permission" || command == "permission_state")
    return permission([](bool granted) { return json(state_text(granted)); });
  if (command == "check_permissions")
    return permission([](bool granted) { return json{{"display", state_text(granted)}}; });

  // Shows one request; `done` gets the page's id for it or the error.
  const auto show_one = [service, state, window = call.window()](
                            shell::NotificationRequest request,
                            std::function<void(base::Expected<std::uint64_t>)> done) {
    std::string title = request.title, body = request.body;
    service->show(std::move(request), [state, window, title = std::move(title), body = std::move(body),
                                       done = std::move(done)](base::Expected<std::uint64_t> desktop_id) mutable {
      if (!desktop_id) return done(base::Error{desktop_id.error()});
      const std::uint64_t id = state->next_id++;
      state->shown.emplace(id, Shown{window.app().downgrade(), window.label(), window.id(), *desktop_id,
                                     std::move(title), std::move(body)});
      done(id);
    });
  };

  if (command == "notify" || command == "show") {
    auto request = shell::or_reject(call, read_request(call.command(), call.payload(), *state));
    if (!request) return true;
    show_one(std::move(*request), [call](base::Expected<std::uint64_t> id) {
      if (id)
        call.resolve(*id);
      else
        call.reject(id.error());
    });
    return true;
  }

  if (command == "batch") {
    auto list = shell::arg_or_reject<json>(call, "notifications");
    if (!list) return true;
    if (!list->is_array())
      return call.reject(shell::invalid_args_message("notifications", call.command(),
                                                     shell::invalid_type_reason(*list, "a list of notifications"))),
             true;
    auto requests = std::make_shared<std::vector<shell::NotificationRequest>>();
    for (const auto& item : *list) {
      auto request = read_request(call.command(), shell::InvokePayload::json(item), *state);
      if (!request)
        return call.reject("notification " + std::to_string(requests->size() + 1) +
                           " of the batch: " + request.error()),
               true;
      requests->push_back(std::move(*request));
    }
    // In order, each once the one before is shown; the first failure ends the batch, and the
    // ones shown before it stay.
    auto ids = std::make_shared<json>(json::array());
    auto next = std::make_shared<std::function<void()>>();
    *next = [call, requests, ids, show_one, weak_next = std::weak_ptr<std::function<void()>>(next)] {
      const std::size_t at = ids->size();
      if (at == requests->size()) return (void)call.resolve(*ids);
      auto again = weak_next.lock();
      show_one(std::move((*requests)[at]),
               [call, ids, at, total = requests->size(), again](base::Expected<std::uint64_t> id) {
                 if (!id)
                   return (void)call.reject("notification " + std::to_string(at + 1) + " of " + std::to_string(total) +
                                            " was not shown: " + id.error());
                 ids->push_back(*id);
                 if (again) (*again)();
               });
    };
    (*next)();
    return true;
  }

  if (command == "get_active") {
    json out = json::array();
    for (const auto& [id, shown] : state->shown)
      if (shown.shown_by(call.window())) out.push_back({{"id", id}, {"title", shown.title}, {"body", shown.body}});
    return call.resolve(std::move(out)), true;
  }

  if (command == "cancel" || command == "remove_active") {
    // cancel names its notifications; remove_active without a list takes them all.
    std::optional<json> list;
    if (command == "cancel") {
      auto given = shell::arg_or_reject<json>(call, "notifications");
      if (!given) return true;
      list = std::move(*given);
    } else {
      auto given = shell::arg_or_reject<std::optional<json>>(call, "notifications");
      if (!given) return true;
      list = std::move(*given);
    }
    std::vector<std::uint64_t> ids;
    if (list) {
      auto read = shell::or_reject(call, read_ids(*list, call.command()));
      if (!read) return true;
      ids = std::move(*read);
    } else {
      for (const auto& [id, shown] : state->shown)
        if (shown.shown_by(call.window())) ids.push_back(id);
    }
    // Only this window's own, and all of them known before anything is closed.
    for (std::uint64_t id : ids) {
      auto it = state->shown.find(id);
      if (it == state->shown.end() || !it->second.shown_by(call.window()))
        return call.reject("no notification " + std::to_string(id) + " of this window is on screen"), true;
    }
    if (ids.empty()) return call.resolve(nullptr), true;
    auto left = std::make_shared<std::size_t>(ids.size());
    auto failure = std::make_shared<std::optional<std::string>>();
    for (std::uint64_t id : ids) {
      service->close(state->shown.at(id).desktop_id, [call, state, id, left, failure](base::Expected<void> closed) {
        if (!closed) {
          if (!*failure) *failure = "notification " + std::to_string(id) + " could not be closed: " + closed.error();
        } else if (auto it = state->shown.find(id); it != state->shown.end()) {
          forget(*state, it, shell::NotificationEnd::Closed);
        }
        if (--*left != 0) return;
        if (*failure)
          call.reject(**failure);
        else
          call.resolve(nullptr);
      });
    }
    return true;
  }

  if (command == "get_pending" || command == "list_channels") return call.resolve(json::array()), true;
  if (command == "create_channel" || command == "delete_channel") return call.reject(std::string(kNoChannels)), true;
  if (command == "register_action_types") return call.reject(std::string(kNoActionTypes)), true;
  if (command == "register_listener") return call.reject(std::string(kNoListeners)), true;
  return false;
}

}  // namespace dornix::plugins
