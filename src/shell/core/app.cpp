#include "shell/core/app.hpp"
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/fatal.hpp"
#include "shell/core/app_internal.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/events.hpp"
#include "shell/ipc/bridge.hpp"
#include "web/url.hpp"

namespace dornix::shell {

std::string asset_url(std::string_view app_path) {
  while (app_path.starts_with('/')) app_path.remove_prefix(1);
  std::string url(kAssetOrigin);
  if (app_path.empty() || app_path == "index.html") return url;
  url += app_path;
  return url;
}

// ---------------------------------------------------------------------------------------
// Builder

struct AppBuilder::Parts {
  std::unique_ptr<WindowSystem> window_system;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  std::vector<WindowEventHandler> window_handlers;
  SetupHook setup;
};

AppBuilder::AppBuilder(std::unique_ptr<WindowSystem> window_system) : parts_(std::make_unique<Parts>()) {
  parts_->window_system = std::move(window_system);
}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  if (parts_ && plugin) parts_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  if (parts_) parts_->invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  if (parts_ && handler) parts_->window_handlers.push_back(std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::set_setup(SetupHook hook) {
  if (parts_) parts_->setup = std::move(hook);
  return *this;
}

base::Expected<App> AppBuilder::build_app(AppContext context) {
  if (!parts_) return base::Error{"the application builder was used already"};
  std::unique_ptr<Parts> parts = std::move(parts_);
  if (!parts->window_system) return base::Error{"the application builder has no window backend"};

  auto inner = std::make_shared<AppInner>();
  inner->window_system = std::move(parts->window_system);
  inner->context = std::move(context);
  inner->invoke_handler = std::move(parts->invoke_handler);
  inner->window_handlers = std::move(parts->window_handlers);
  inner->setup = std::move(parts->setup);
  inner->plugins = std::move(parts->plugins);

  std::set<std::string> names;
  for (const auto& p : inner->plugins) {
    const std::string name = p->name();
    if (!names.insert(name).second) return base::Error{"two plugins are named `" + name + "`"};
    if (auto family = p->command_family()) {
      if (family->empty() || family->find('|') != std::string::npos || is_shell_family(*family) ||
          !inner->families.emplace(*family, p.get()).second)
        return base::Error{"plugin `" + name + "` asks for the command family `" + *family + "`, which is taken"};
    }
  }

  inner->key = bridge_key();
  inner->bridge_script = make_bridge_script();
  for (const auto& p : inner->plugins) {
    std::string script = p->page_script();
    if (script.empty()) continue;
    if (!inner->page_script.empty()) inner->page_script += '\n';
    inner->page_script += script;
  }

  // The handler belongs to the window system, which the application owns: it cannot outlive it.
  AppInner* raw = inner.get();
  inner->window_system->register_scheme(std::string(kAssetScheme),
                                        [raw](const std::string& path) -> std::optional<SchemeResponse> {
                                          if (!raw->context.asset_table) return std::nullopt;
                                          auto found = resolve_asset_request(*raw->context.asset_table, path);
                                          if (!found) return std::nullopt;
                                          return SchemeResponse{std::move(found->body), std::move(found->content_type)};
                                        });

  AppHandle handle = inner->handle();
  for (const auto& p : inner->plugins) {
    const std::string name = p->name();
    const auto& sections = inner->context.settings.plugin_settings;
    auto section = sections.find(name);
    const nlohmann::json* settings = section == sections.end() ? nullptr : &section->second;
    try {
      auto done = p->initialise(handle, settings);
      if (!done) return base::Error{"failed to initialise plugin `" + name + "`: " + done.error()};
    } catch (const std::exception& e) {
      return base::Error{"failed to initialise plugin `" + name + "`: " + e.what()};
    }
  }
  return App(std::move(inner));
}

// ---------------------------------------------------------------------------------------
// App

App::App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return inner_ ? inner_->handle() : AppHandle(); }

int App::run_return(RunEventHandler handler) {
  std::shared_ptr<AppInner> inner = inner_;  // keeps the application for the whole loop
  if (!inner) return 101;
  inner->run_handler = std::move(handler);
  AppInner* raw = inner.get();
  const int code = inner->window_system->run([raw] { raw->guarded([raw] { raw->on_ready(); }); });
  inner->end_loop();
  return inner->failed ? 101 : code;
}

void App::run(RunEventHandler handler) {
  const int code = run_return(std::move(handler));
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

// ---------------------------------------------------------------------------------------
// Main thread plumbing

bool AppInner::post(std::function<void()> fn) {
  if (loop_ended) return false;
  return window_system->post([this, fn = std::move(fn)] { guarded(fn); });
}

void AppInner::fail(const std::exception& e) {
  if (failed.exchange(true)) return;
  base::log_line(base::fatal_report(base::current_thread_name(), e));
  window_system->quit(101);
}

namespace {

// Marks a wait as given up when the task carrying it is destroyed without having run.
struct Abandon {
  explicit Abandon(std::shared_ptr<WaitSlot> s) : slot(std::move(s)) {}
  Abandon(const Abandon&) = delete;
  Abandon& operator=(const Abandon&) = delete;
  ~Abandon() { slot->finish(false); }
  std::shared_ptr<WaitSlot> slot;
};

}  // namespace

bool AppInner::run_and_wait(std::function<void()> body) {
  if (window_system->is_main_thread()) {
    body();
    return true;
  }
  if (loop_ended) return false;
  auto slot = std::make_shared<WaitSlot>();
  {
    std::lock_guard g(waits_mutex);
    std::erase_if(waits, [](const std::weak_ptr<WaitSlot>& w) { return w.expired(); });
    waits.push_back(slot);
  }
  const bool posted =
      window_system->post([this, slot, abandon = std::make_shared<Abandon>(slot), body = std::move(body)] {
        guarded([&] {
          body();
          slot->finish(true);
        });
      });
  if (!posted) return false;
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->done || loop_ended.load(); });
  return slot->done && slot->ran;
}

void AppInner::end_loop() {
  loop_ended = true;
  std::vector<std::shared_ptr<WaitSlot>> live;
  {
    std::lock_guard g(waits_mutex);
    for (auto& w : waits)
      if (auto s = w.lock()) live.push_back(std::move(s));
    waits.clear();
  }
  for (auto& s : live) {
    std::lock_guard g(s->mutex);
    s->cv.notify_all();
  }
  graveyard.clear();
}

// ---------------------------------------------------------------------------------------
// Windows

std::shared_ptr<WindowEntry> AppInner::entry(std::uint64_t id) const {
  std::lock_guard g(windows_mutex);
  for (const auto& [label, e] : windows)
    if (e->id == id) return e;
  return nullptr;
}

std::shared_ptr<WindowEntry> AppInner::entry(std::string_view label) const {
  std::lock_guard g(windows_mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

base::Expected<Window> AppInner::create_window_main(WindowBuilder builder) {
  const WindowSpec& spec = builder.spec();
  if (!is_valid_event_name(spec.label)) return base::Error{"invalid window label `" + spec.label + "`"};
  std::string start;
  if (spec.url.kind == WindowUrl::Kind::App) {
    start = asset_url(spec.url.value);
  } else {
    if (!web::parse_url(spec.url.value)) return base::Error{"invalid window address `" + spec.url.value + "`"};
    start = spec.url.value;
  }

  auto e = std::make_shared<WindowEntry>();
  e->label = spec.label;
  e->spec = spec;
  e->on_page_load = builder.page_load_handler();
  if (auto port = builder.backend_port(); port && !backend_ended) e->backend_port.store(*port);
  {
    std::lock_guard g(windows_mutex);
    if (windows.count(spec.label) != 0) return base::Error{"a window labelled `" + spec.label + "` already exists"};
    e->id = next_window_id++;
    windows.emplace(spec.label, e);
  }
  auto forget = [&] {
    std::lock_guard g(windows_mutex);
    auto it = windows.find(e->label);
    if (it != windows.end() && it->second == e) windows.erase(it);
  };

  NativeWindowConfig config;
  config.spec = spec;
  config.start_url = std::move(start);
  config.bridge_script = bridge_script;
  config.bridge_key = key;
  config.page_script = page_script;
  if (context.window_icon) {
    config.icon_rgba = std::vector<std::uint8_t>(context.window_icon->rgba.begin(), context.window_icon->rgba.end());
    config.icon_width = context.window_icon->width;
    config.icon_height = context.window_icon->height;
  }

  // The window systems answer with an error; anything thrown beneath them still must not
  // leave a registered window without its native half.
  base::Expected<std::unique_ptr<NativeWindow>> native = base::Error{};
  try {
    native = window_system->create_window(std::move(config), window_events(e->id));
  } catch (const std::exception& ex) {
    forget();
    return base::Error{std::string("the window system could not create the window: ") + ex.what()};
  }
  if (!native) {
    forget();
    return native.failure();
  }
  e->native = std::move(*native);
  return window_handle(*e);
}

// The native window belongs to this application, so its callbacks cannot outlive it.
NativeWindowEvents AppInner::window_events(std::uint64_t id) {
  NativeWindowEvents events;
  events.on_call = [this, id](BridgeCall call, const std::string& page_url, std::function<void(std::string)> reply) {
    guarded([&] { on_call(id, std::move(call), page_url, std::move(reply)); });
  };
  events.on_close_requested = [this, id] {
    bool keep = false;
    guarded([&] { keep = on_close_requested(id); });
    return keep;
  };
  events.on_destroyed = [this, id] { guarded([&] { on_destroyed(id); }); };
  events.on_page_load = [this, id](PageLoadEvent event, std::string url) {
    guarded([&] { on_page_load(id, event, url); });
  };
  events.on_script_dialog = [this, id](ScriptDialogKind kind, std::string message, const std::string& page_url,
                                       std::function<void(bool)> done) {
    guarded([&] { on_script_dialog(id, kind, std::move(message), page_url, std::move(done)); });
  };
  events.on_focus_changed = [this, id](bool focused) {
    guarded([&] {
      if (auto w = entry(id))
        dispatch_window_event(window_handle(*w), WindowEvent(WindowEvent::Kind::Focused, focused));
    });
  };
  events.on_moved = [this, id] {
    guarded([&] {
      if (auto w = entry(id)) dispatch_window_event(window_handle(*w), WindowEvent(WindowEvent::Kind::Moved));
    });
  };
  events.on_resized = [this, id] {
    guarded([&] {
      if (auto w = entry(id)) dispatch_window_event(window_handle(*w), WindowEvent(WindowEvent::Kind::Resized));
    });
  };
  return events;
}

bool AppInner::on_close_requested(std::uint64_t id) {
  auto e = entry(id);
  if (!e) return false;
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  dispatch_window_event(window_handle(*e), event);
  return event.close_prevented();
}

void AppInner::on_destroyed(std::uint64_t id) {
  std::shared_ptr<WindowEntry> e;
  {
    std::lock_guard g(windows_mutex);
    for (auto it = windows.begin(); it != windows.end(); ++it) {
      if (it->second->id == id) {
        e = it->second;
        windows.erase(it);
        break;
      }
    }
  }
  if (!e) return;
  // The window system is still inside this window's code: release the native window later.
  if (e->native) {
    graveyard.push_back(std::move(e->native));
    post([this] { graveyard.clear(); });
  }
  {
    std::lock_guard g(listeners_mutex);
    std::erase_if(listeners, [&](const ListenerEntry& l) { return l.window_id == id; });
  }
  dispatch_window_event(Window(handle(), e->label, e->id), WindowEvent(WindowEvent::Kind::Destroyed));
  bool none_left;
  {
    std::lock_guard g(windows_mutex);
    none_left = windows.empty();
  }
  if (none_left) request_exit(std::nullopt);
}

void AppInner::on_page_load(std::uint64_t id, PageLoadEvent event, const std::string& url) {
  auto e = entry(id);
  if (e && e->on_page_load) e->on_page_load(window_handle(*e), event, url);
}

void AppInner::dispatch_window_event(const Window& w, const WindowEvent& event) {
  for (const auto& p : plugins) p->on_window_event(w, event);
  for (const auto& h : window_handlers) h(w, event);
}

// ---------------------------------------------------------------------------------------
// Run events

void AppInner::on_ready() {
  base::set_current_thread_name("main");
  for (const auto& spec : context.settings.windows) {
    if (!spec.create) continue;
    auto made = create_window_main(WindowBuilder(spec));
    if (!made) base::fatal("failed to create the window `" + spec.label + "`: " + made.error());
  }
  if (setup) {
    AppHandle h = handle();
    auto done = setup(h);
    if (!done) base::fatal("error while running the setup hook: " + done.error());
  }
  dispatch_run_event(RunEvent::ready());
}

void AppInner::dispatch_run_event(const RunEvent& event) {
  AppHandle h = handle();
  for (const auto& p : plugins) p->on_run_event(h, event);
  if (run_handler) run_handler(h, event);
}

void AppInner::request_exit(std::optional<int> code) {
  if (exit_started || failed) return;
  RunEvent request = RunEvent::exit_requested(code);
  dispatch_run_event(request);
  if (request.exit_prevented() || exit_started) return;
  exit_started = true;
  dispatch_run_event(RunEvent::exit());
  window_system->quit(code.value_or(0));
}

// ---------------------------------------------------------------------------------------
// Page calls

void AppInner::on_call(std::uint64_t window_id, BridgeCall call, const std::string& page_url,
                       std::function<void(std::string)> reply) {
  Responder responder = Responder::for_page(std::move(reply));
  auto e = entry(window_id);
  if (!e) {
    responder.reject(std::string(kInvalidBridgeMessage));
    return;
  }
  Admission admission = admit_page(*e, call.command, page_url);
  if (!admission.admitted) {
    responder.reject(admission.error);
    return;
  }
  Invoke invoke(std::move(call.command), std::move(call.payload), window_handle(*e), responder,
                std::move(admission.grants));
  dispatch_call(invoke);
}

Admission AppInner::admit_page(WindowEntry& e, std::string_view command, const std::string& page_url) {
  std::lock_guard guard(e.origin_mutex);
  if (e.origin_address != page_url) {
    e.origin = classify_origin(page_url, origins);
    e.origin_address = page_url;
  }
  static const std::optional<PageOrigin> kUntrusted;
  const bool trusted = e.origin && (e.origin->is_local() || origin_trusted(e, *e.origin->url()));
  return admit_call(context.access_table, access_lock, command, e.label, e.label, trusted ? e.origin : kUntrusted);
}

// The page's alert and confirm are message dialogs of the dialog plugin, asked for as the page
// would ask for one itself: a page that may not call "plugin:dialog|message" gets no box.
void AppInner::on_script_dialog(std::uint64_t id, ScriptDialogKind kind, std::string message,
                                const std::string& page_url, std::function<void(bool)> done) {
  static constexpr std::string_view kCommand = "plugin:dialog|message";
  auto e = entry(id);
  if (!e) return done(false);
  Admission admission = admit_page(*e, kCommand, page_url);
  if (!admission.admitted) return done(false);
  const auto& s = context.settings;
  nlohmann::json args = {{"message", std::move(message)},
                         {"title", s.display_name.value_or(context.package_identity.name)},
                         {"kind", "info"},
                         {"buttons", kind == ScriptDialogKind::Confirm ? "OkCancel" : "Ok"}};
  // Only OK confirms; Cancel, Escape, the close box and a dialog that could not be shown do not.
  Responder responder([done = std::move(done)](InvokeResult result) {
    done(result.ok && result.value.is_string() && result.value.get_ref<const std::string&>() == "Ok");
  });
  Invoke call(std::string(kCommand), InvokePayload::json(std::move(args)), window_handle(*e), std::move(responder),
              std::move(admission.grants));
  dispatch_call(call);
}

// Exactly the origin the shell led the window to: http, the IPv4 loopback address itself (never
// a name that might resolve elsewhere) and the window's port.
bool AppInner::origin_trusted(const WindowEntry& e, const web::Url& url) const {
  if (backend_ended) return false;
  const std::int32_t trusted = e.backend_port.load();
  if (trusted < 0 || url.scheme != "http" || url.host != "127.0.0.1") return false;
  const int port = url.port ? *url.port : 80;
  return port == trusted;
}

void AppInner::dispatch_call(const Invoke& call) {
  const std::string& name = call.command();
  constexpr std::string_view prefix = "plugin:";
  if (name.starts_with(prefix)) {
    std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto bar = rest.find('|');
    bool done = false;
    if (bar != std::string_view::npos) {
      const std::string_view family = rest.substr(0, bar), command = rest.substr(bar + 1);
      if (is_shell_family(family)) {
        done = run_shell_command(*this, family, command, call);
      } else if (auto it = families.find(family); it != families.end()) {
        done = it->second->handle_invoke(std::string(command), call);
      }
    }
    if (!done) call.reject(command_not_offered(name));
    return;
  }
  const bool handled = invoke_handler ? invoke_handler(call) : false;
  if (!handled) call.reject(command_not_found(name));
}

// ---------------------------------------------------------------------------------------
// Events

base::Expected<void> AppInner::emit(std::optional<std::string> target, std::string_view event,
                                    const nlohmann::json& payload) {
  if (auto ok = check_event_name(event); !ok) return ok;
  return emit_text(std::move(target), event, dump_json(payload, true));  // once, whatever the number of listeners
}

base::Expected<void> AppInner::emit_text(std::optional<std::string> target, std::string_view event, std::string text,
                                         std::optional<std::uint64_t> window_id) {
  if (auto ok = check_event_name(event); !ok) return ok;
  std::vector<std::pair<std::uint64_t, std::string>> deliveries;
  {
    std::lock_guard g(listeners_mutex);
    for (const auto& l : listeners) {
      if (l.event != event) continue;
      if (window_id ? l.window_id != *window_id : !listener_receives(l.target, target)) continue;
      deliveries.emplace_back(l.window_id, delivery_json(event, l.handler, l.page, text));
    }
  }
  if (deliveries.empty()) return {};
  const bool posted = post([this, deliveries = std::move(deliveries)]() mutable {
    for (auto& [id, delivery] : deliveries)
      if (auto e = entry(id); e && e->native) e->native->deliver_event(std::move(delivery));
  });
  if (!posted) return base::Error{"the event loop no longer runs"};
  return {};
}

base::Expected<std::uint64_t> AppInner::add_listener(std::uint64_t window_id, std::string event,
                                                     std::optional<std::string> target, std::int64_t handler,
                                                     std::string page) {
  if (auto ok = check_event_name(event); !ok) return ok.failure();
  std::lock_guard g(listeners_mutex);
  // A listener from another page of the same window belongs to a document that is gone.
  std::erase_if(listeners, [&](const ListenerEntry& l) { return l.window_id == window_id && l.page != page; });
  const std::uint64_t id = next_listener_id++;
  listeners.push_back(ListenerEntry{id, std::move(event), window_id, std::move(target), handler, std::move(page)});
  return id;
}

void AppInner::remove_listener(std::uint64_t window_id, std::uint64_t listener_id) {
  std::lock_guard g(listeners_mutex);
  std::erase_if(listeners, [&](const ListenerEntry& l) { return l.id == listener_id && l.window_id == window_id; });
}

}  // namespace dornix::shell
