/*
 * Turns page commands into calls on the desktop's notification service and keeps the records that
 * tie each notification to its window. handle_invoke finds the command in kCommands and runs it
 * with Parts; what the page sent is decoded before the service is asked to show or close anything.
 * The service answers through callbacks, so a reply can be sent after the command's function has
 * returned. show_one adds a record to State::shown and forget removes it, whether a page or the
 * desktop closed the notification. initialise has to run first, since it fills in the name and
 * icon that read_request copies.
 */
#include "plugins/notification.hpp"

#include <functional>
#include <vector>

#include "plugins/page_scripts.hpp"
#include "shell/core/context.hpp"
#include "shell/core/invoke.hpp"
#include "shell/ipc/args.hpp"
#include "shell/ipc/bridge.hpp"

namespace dornix::plugins {

namespace {

using json = nlohmann::json;
using State = NotificationPlugin::State;

// Bounds an icon's pixels to 256 * 256 * 4 = 262144 bytes. The error text in side() spells the
// number out, so the two have to change together.
constexpr std::uint32_t kMaxIconSide = 256;

// Named variables rather than literals, because refuse takes its text as a template argument by
// reference, which needs an object with static storage.
constexpr std::string_view kNoChannels = "notification channels are not offered on this desktop";
constexpr std::string_view kNoActionTypes = "notification action types are not offered on this desktop";
constexpr std::string_view kNoListeners =
    "notification listeners are not offered on this desktop: a page hears its notifications as the events "
    "dornix:notification-clicked and dornix:notification-closed";

// The `notifications` of batch, each read as a notify call's arguments.
struct NotificationList {
  // Left undecoded here, so that batch can read the items one at a time and say which one is
  // wrong.
  json items;
};
// The `notifications` of cancel and remove_active.
struct NotificationIds {
  std::vector<std::uint64_t> ids;
};

}  // namespace

}  // namespace dornix::plugins

namespace dornix::shell {

// {width, height, rgba}: at most 256 pixels a side, the RGBA rows in base64, 4 bytes a pixel.
// Only this plugin takes an image from a page, so its decoder is here.
template <>
struct ArgDecoder<NotificationImage> {
  // Negative numbers, fractions and texts all fail the unsigned test, so a value that gets past it
  // is read as it was sent.
  static base::Expected<std::uint32_t> side(const nlohmann::json& icon, const char* key) {
    auto it = icon.find(key);
    if (it == icon.end() || !it->is_number_unsigned()) return base::Error{std::string("no whole number `") + key + "`"};
    const auto side = it->get<std::uint64_t>();
    // Checked while the value still has 64 bits: narrowed first, 4294967297 would become 1 and
    // pass.
    if (side == 0 || side > plugins::kMaxIconSide)
      return base::Error{std::string("`") + key + "` is " + std::to_string(side) + ", not 1 to 256"};
    return static_cast<std::uint32_t>(side);
  }

  static base::Expected<NotificationImage> decode(const nlohmann::json& icon) {
    if (!icon.is_object()) return base::Error{invalid_type_reason(icon, "{width, height, rgba}")};
    auto width = side(icon, "width");
    if (!width) return width.failure();
    auto height = side(icon, "height");
    if (!height) return height.failure();
    auto rgba = icon.find("rgba");
    if (rgba == icon.end() || !rgba->is_string()) return base::Error{"no base64 text `rgba`"};
    auto bytes = base64_decode(rgba->get_ref<const std::string&>());
    if (!bytes) return base::Error{"`rgba` is not base64"};
    // A 2 by 3 icon needs 2 * 3 * 4 = 24 bytes. Fewer or more are refused, so a decoded image has
    // exactly the pixels that its sides claim.
    const std::size_t expected = std::size_t{*width} * *height * 4;
    if (bytes->size() != expected)
      return base::Error{"`rgba` holds " + std::to_string(bytes->size()) + " bytes, not " + std::to_string(expected)};
    return NotificationImage{std::move(*bytes), *width, *height};
  }
};

template <>
struct ArgDecoder<plugins::NotificationList> {
  static base::Expected<plugins::NotificationList> decode(const nlohmann::json& list) {
    if (!list.is_array()) return base::Error{invalid_type_reason(list, "a list of notifications")};
    return plugins::NotificationList{list};
  }
};

template <>
struct ArgDecoder<plugins::NotificationIds> {
  static base::Expected<plugins::NotificationIds> decode(const nlohmann::json& list) {
    if (!list.is_array()) return base::Error{invalid_type_reason(list, "a list of notification ids")};
    plugins::NotificationIds out;
    for (const auto& id : list) {
      // One bad entry fails the whole list; the ids read before it are dropped.
      if (!id.is_number_unsigned()) return base::Error{invalid_type_reason(id, "a notification id")};
      out.ids.push_back(id.get<std::uint64_t>());
    }
    return out;
  }
};

}  // namespace dornix::shell

namespace dornix::plugins {

namespace {

// What every command works with: the desktop's service and what the plugin has shown.
struct Parts {
  // Shared pointers, because the Parts made for a call is gone when handle_invoke returns, while
  // callbacks still waiting for the desktop need the state.
  std::shared_ptr<shell::NotificationService> service;
  std::shared_ptr<State> state;
};

std::string_view state_text(bool granted) { return granted ? "granted" : "denied"; }

// A notify call's arguments, {title, body?, icon?}, from `payload`.
base::Expected<shell::NotificationRequest> read_request(std::string_view command, const shell::InvokePayload& payload,
                                                        const State& state) {
  // Read in the order title, body, icon, and the first one that fails gives the error. Only the
  // title is required.
  auto title =
      shell::read_command_arg_with<std::string>(command, payload, "title", &shell::ArgDecoder<std::string>::decode);
  if (!title) return title.failure();
  auto body = shell::read_optional_command_arg_with<std::string>(command, payload, "body",
                                                                 &shell::ArgDecoder<std::string>::decode);
  if (!body) return body.failure();
  auto icon = shell::read_optional_command_arg_with<shell::NotificationImage>(
      command, payload, "icon", &shell::ArgDecoder<shell::NotificationImage>::decode);
  if (!icon) return icon.failure();
  // A missing body becomes an empty text. The application's window icon is filled in first and
  // gives way to an icon from the page.
  shell::NotificationRequest request{state.app_name, std::move(*title), body->value_or(""), state.window_icon};
  if (*icon) request.image = std::move(**icon);
  return request;
}

// The map is keyed by the page's id while the desktop reports its own, so the records are walked.
// end() means that no record has this desktop id.
std::map<std::uint64_t, NotificationPlugin::Shown>::iterator by_desktop_id(State& state, std::uint64_t desktop_id) {
  for (auto it = state.shown.begin(); it != state.shown.end(); ++it)
    if (it->second.desktop_id == desktop_id) return it;
  return state.shown.end();
}

// A notification that has gone tells its window once.
void forget(State& state, std::map<std::uint64_t, NotificationPlugin::Shown>::iterator it, shell::NotificationEnd end) {
  // The id is copied and the record moved out because erasing ends the iterator. Erasing comes
  // before telling, so a second report of the same end finds no record and sends no second event.
  const std::uint64_t id = it->first;
  const NotificationPlugin::Shown shown = std::move(it->second);
  state.shown.erase(it);
  shown.tell(kNotificationClosed, {{"id", id}, {"reason", shell::notification_end_text(end)}});
}

// ---- permission --------------------------------------------------------------------------

json granted_json(bool granted) { return json(granted); }
json state_json(bool granted) { return json(state_text(granted)); }
json display_json(bool granted) { return json{{"display", state_text(granted)}}; }

// There is no prompt on a desktop: what the page may do is the access table's, and whether a
// notification can be shown is whether the desktop has a notification service.
template <json (*Answer)(bool)>
void permission(const Parts& parts, const shell::Invoke& call) {
  // The call is captured by copy, as the answer may come after this function has returned. Answer
  // sets the shape: for a granted state the three give true, "granted" and {"display": "granted"}.
  parts.service->available([call](bool granted) { call.resolve(Answer(granted)); });
}

// ---- showing -----------------------------------------------------------------------------

// Shows one request for `window`; `done` gets the page's id for it or the error.
void show_one(const Parts& parts, const shell::Window& window, shell::NotificationRequest request,
              std::function<void(base::Expected<std::uint64_t>)> done) {
  // Copied before the request is moved into show; the record needs both texts later for
  // get_active.
  std::string title = request.title, body = request.body;
  parts.service->show(
      std::move(request), [state = parts.state, window, title = std::move(title), body = std::move(body),
                           done = std::move(done)](base::Expected<std::uint64_t> desktop_id) mutable {
        // A failed show leaves no record and uses up no id.
        if (!desktop_id) return done(desktop_id.failure());
        // The page's id is the plugin's own count from 1, independent of the numbers the desktop
        // gives out.
        const std::uint64_t id = state->next_id++;
        // Recorded before `done` runs, so an id is known to get_active and cancel by the time the
        // page receives it.
        state->shown.emplace(id, NotificationPlugin::Shown{window.app().downgrade(), window.label(), window.id(),
                                                           *desktop_id, std::move(title), std::move(body)});
        done(id);
      });
}

void notify(const Parts& parts, const shell::Invoke& call) {
  auto request = shell::or_reject(call, read_request(call.command(), call.payload(), *parts.state));
  if (!request) return;
  show_one(parts, call.window(), std::move(*request), [call](base::Expected<std::uint64_t> id) {
    if (id)
      call.resolve(*id);
    else
      call.reject(id.error());
  });
}

void batch(const Parts& parts, const shell::Invoke& call) {
  auto list = shell::arg_or_reject<NotificationList>(call, "notifications");
  if (!list) return;
  auto requests = std::make_shared<std::vector<shell::NotificationRequest>>();
  // All items are read before the first is shown, so a malformed one leaves the screen as it was.
  // The position in the error counts from 1: with two requests read, the failing item is
  // notification 3.
  for (const auto& item : list->items) {
    auto request = read_request(call.command(), shell::InvokePayload::json(item), *parts.state);
    if (!request)
      return (void)call.reject("notification " + std::to_string(requests->size() + 1) +
                               " of the batch: " + request.error());
    requests->push_back(std::move(*request));
  }
  // In order, each once the one before is shown; the first failure ends the batch, and the
  // ones shown before it stay.
  auto ids = std::make_shared<json>(json::array());
  // Each step is started by the callback of the one before. The function holds itself only weakly,
  // since a strong pointer among its own captures would form a cycle that is never freed; the
  // strong `again` in the pending callback keeps it alive until the service answers.
  auto next = std::make_shared<std::function<void()>>();
  *next = [call, requests, ids, parts, window = call.window(), weak_next = std::weak_ptr<std::function<void()>>(next)] {
    // The count of ids gathered is also the index of the next request: with three requests and two
    // ids, `at` is 2 and the third is shown. At three ids the call resolves. An empty batch
    // resolves at once with [].
    const std::size_t at = ids->size();
    if (at == requests->size()) return (void)call.resolve(*ids);
    auto again = weak_next.lock();
    // The request can be moved out because each index is visited once.
    show_one(parts, window, std::move((*requests)[at]),
             [call, ids, at, total = requests->size(), again](base::Expected<std::uint64_t> id) {
               if (!id)
                 return (void)call.reject("notification " + std::to_string(at + 1) + " of " + std::to_string(total) +
                                          " was not shown: " + id.error());
               ids->push_back(*id);
               if (again) (*again)();
             });
  };
  (*next)();
}

// ---- what is on screen -------------------------------------------------------------------

std::vector<std::uint64_t> ids_shown_by(const State& state, const shell::Window& window) {
  // A list of its own rather than a walk over the map by the caller, since closing erases records
  // from that map.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, shown] : state.shown)
    if (shown.shown_by(window)) ids.push_back(id);
  return ids;
}

void get_active(const Parts& parts, const shell::Invoke& call) {
  json out = json::array();
  // Answered from the records alone, without asking the desktop; the map's order puts the lowest
  // id, the earliest recorded, first.
  for (const auto& [id, shown] : parts.state->shown)
    if (shown.shown_by(call.window())) out.push_back({{"id", id}, {"title", shown.title}, {"body", shown.body}});
  call.resolve(std::move(out));
}

// Takes the calling window's notifications `ids` away: only its own, and all of them known
// before anything is closed.
void close_own(const Parts& parts, const shell::Invoke& call, const std::vector<std::uint64_t>& ids) {
  const auto& state = parts.state;
  for (std::uint64_t id : ids) {
    // An id that belongs to another window gets the same text as one that does not exist.
    auto it = state->shown.find(id);
    if (it == state->shown.end() || !it->second.shown_by(call.window()))
      return (void)call.reject("no notification " + std::to_string(id) + " of this window is on screen");
  }
  // The reply otherwise comes from the last close callback, so an empty list would never be
  // answered.
  if (ids.empty()) return (void)call.resolve(nullptr);
  // Shared by the callbacks so that the call is answered once. With three ids the first two
  // answers lower it to 2 and 1 and return; the third brings it to 0 and replies.
  auto left = std::make_shared<std::size_t>(ids.size());
  auto failure = std::make_shared<std::optional<std::string>>();
  for (std::uint64_t id : ids) {
    parts.service->close(state->shown.at(id).desktop_id, [call, state, id, left, failure](base::Expected<void> closed) {
      if (!closed) {
        // Only the first failure is kept for the reply. The remaining closes still go ahead, so a
        // rejected call may have closed some of its notifications.
        if (!*failure) *failure = "notification " + std::to_string(id) + " could not be closed: " + closed.error();
      } else if (auto it = state->shown.find(id); it != state->shown.end()) {
        // The record is looked up afresh in the callback because the sink may have forgotten it
        // while the close was under way; its window has then been told already.
        forget(*state, it, shell::NotificationEnd::Closed);
      }
      if (--*left != 0) return;
      if (*failure)
        call.reject(**failure);
      else
        call.resolve(nullptr);
    });
  }
}

void cancel(const Parts& parts, const shell::Invoke& call) {
  auto list = shell::arg_or_reject<NotificationIds>(call, "notifications");
  if (!list) return;
  close_own(parts, call, list->ids);
}

// Without a list: all of the calling window's.
void remove_active(const Parts& parts, const shell::Invoke& call) {
  auto list = shell::arg_or_reject<std::optional<NotificationIds>>(call, "notifications");
  if (!list) return;
  // A window with nothing on screen gives an empty list here, which close_own resolves.
  close_own(parts, call, *list ? (*list)->ids : ids_shown_by(*parts.state, call.window()));
}

// ---- what a desktop does not offer -------------------------------------------------------

void none_listed(const Parts&, const shell::Invoke& call) { call.resolve(json::array()); }

// The text is a template argument so that each refusal is a plain function with the signature the
// table expects.
template <const std::string_view& Text>
void refuse(const Parts&, const shell::Invoke& call) {
  call.reject(std::string(Text));
}

// ---- the table ---------------------------------------------------------------------------

struct CommandEntry {
  std::string_view command;
  void (*run)(const Parts&, const shell::Invoke&);
};

// Several names may share one function. A command missing from this table makes handle_invoke
// return false.
const CommandEntry kCommands[] = {
    {"is_permission_granted", &permission<granted_json>},
    {"request_permission", &permission<state_json>},
    {"permission_state", &permission<state_json>},
    {"check_permissions", &permission<display_json>},
    {"notify", notify},
    {"show", notify},
    {"batch", batch},
    {"get_active", get_active},
    {"cancel", cancel},
    {"remove_active", remove_active},
    {"get_pending", none_listed},
    {"list_channels", none_listed},
    {"create_channel", &refuse<kNoChannels>},
    {"delete_channel", &refuse<kNoChannels>},
    {"register_action_types", &refuse<kNoActionTypes>},
    {"register_listener", &refuse<kNoListeners>},
};

}  // namespace

base::Expected<void> NotificationPlugin::initialise(shell::AppHandle& app, const nlohmann::json*) {
  if (!service_) return base::Error{"no notification service"};
  const auto& context = app.context();
  // The display name from the settings goes before the package's name.
  state_->app_name = context.settings.display_name.value_or(context.package_identity.name);
  if (const auto& icon = context.window_icon)
    state_->window_icon = shell::NotificationImage{{icon->rgba.begin(), icon->rgba.end()}, icon->width, icon->height};
  // The service keeps the sink, so the sink holds the state weakly: it does not prolong the
  // state's life, and a report that comes after the state is gone is ignored.
  std::weak_ptr<State> weak = state_;
  service_->set_sink({[weak](std::uint64_t desktop_id) {
                        auto state = weak.lock();
                        if (!state) return;
                        auto it = by_desktop_id(*state, desktop_id);
                        // A click leaves the record in place; only a close removes it, so one
                        // notification can report several clicks.
                        if (it != state->shown.end()) it->second.tell(kNotificationClicked, {{"id", it->first}});
                      },
                      [weak](std::uint64_t desktop_id, shell::NotificationEnd end) {
                        auto state = weak.lock();
                        if (!state) return;
                        auto it = by_desktop_id(*state, desktop_id);
                        // Finds nothing when close_own has forgotten the record first, and the
                        // window is then not told again.
                        if (it != state->shown.end()) forget(*state, it, end);
                      }});
  return {};
}

std::string NotificationPlugin::page_script() const { return std::string(notification_script()); }

bool NotificationPlugin::handle_invoke(const std::string& command, const shell::Invoke& call) {
  for (const auto& c : kCommands) {
    if (c.command == command) {
      // True says that the command is known, not that it succeeded: the reply goes through `call`,
      // perhaps later.
      c.run(Parts{service_, state_}, call);
      return true;
    }
  }
  return false;
}

}  // namespace dornix::plugins
