#pragma once
// The application: assembled with an AppBuilder, built once from the AppContext, then run on
// the main thread until the process ends.
//
//   AppBuilder builder(std::make_unique<SomeWindowSystem>());
//   builder.invoke_handler(dispatch)         // application commands (names without "plugin:")
//       .on_window_event(handle_window_event)
//       .setup(setup_app);
//   auto app = builder.build_app(std::move(context));
//   if (!app) { /* "error while building Dornix: " + app.error(), exit code 101 */ }
//   app->run(handle_run_event);              // never returns
//
// When the loop is ready the shell, on the main thread: creates every window of
// context.settings.windows marked `create` (an App address opens on the asset origin
// "dornix://localhost/", an External one as given); runs the setup hook (an error or an
// exception is fatal: reported, exit code 101); hands RunEvent::Ready to the plugins and then
// to the run-event handler.
//
// Page calls. The window system checks each bridge message's key and decodes its calls (a
// malformed one, or one without this process's key, runs nothing and is answered "invalid
// bridge message"); the shell checks each call against the access table for the calling
// window's label and the page's origin ("Command NAME not allowed by ACL"), then
// dispatched: "plugin:FAMILY|CMD" to the shell's own families or to the plugin serving FAMILY
// ("Command NAME is not offered by this shell" when none carries it out), any other name to the
// invoke handler ("Command NAME not found" when it returns false). Each call is answered at
// most once (see Responder).
//
// Exit. exit_app(code), or the destruction of the last window (no code), raises
// RunEvent::ExitRequested; unless a handler vetoes it, RunEvent::Exit follows and the loop ends
// with that code (0 without one).
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "shell/core/context.hpp"
#include "shell/core/handle.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/window_system.hpp"

namespace dornix::shell {

// The application's command dispatcher: true when the name is one of its own commands (it has
// then answered the call or handed it on), false otherwise.
using InvokeHandler = std::function<bool(Invoke call)>;
using WindowEventHandler = std::function<void(const Window& window, const WindowEvent& event)>;
using SetupHook = std::function<base::Expected<void>(AppHandle& app)>;
using RunEventHandler = std::function<void(AppHandle& app, const RunEvent& event)>;

// The scheme and host of the asset origin, which serves the context's asset table.
inline constexpr std::string_view kAssetScheme = "dornix";
inline constexpr std::string_view kAssetOrigin = "dornix://localhost/";
// The version of this shell itself ("plugin:app|shell_version").
inline constexpr std::string_view kShellVersion = "0.1.0";

// The address an App window path opens: the asset origin root for "index.html" (and ""),
// else the path below it.
std::string asset_url(std::string_view app_path);

class App;

class AppBuilder {
 public:
  explicit AppBuilder(std::unique_ptr<WindowSystem> window_system);
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;
  ~AppBuilder();

  // Plugins are initialised, and see events, in the order added.
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // The one command dispatcher (a later call replaces an earlier one).
  AppBuilder& invoke_handler(InvokeHandler handler);
  // Adds a window-event handler; all are called, in the order added, on the main thread.
  AppBuilder& on_window_event(WindowEventHandler handler);
  // The setup hook: returns void or Expected<void>. An error or exception is fatal.
  template <class F>
  AppBuilder& setup(F&& hook) {
    using R = std::invoke_result_t<std::decay_t<F>&, AppHandle&>;
    if constexpr (std::is_void_v<R>) {
      return set_setup([h = std::forward<F>(hook)](AppHandle& app) mutable -> base::Expected<void> {
        h(app);
        return {};
      });
    } else {
      return set_setup(SetupHook(std::forward<F>(hook)));
    }
  }

  // Registers the asset scheme, makes the page bridge and initialises the plugins in order,
  // each with its section of context.settings.plugin_settings. The error's text is the build
  // error's description. The builder is used up either way.
  base::Expected<App> build_app(AppContext context);

 private:
  AppBuilder& set_setup(SetupHook hook);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;

  // Runs the event loop on the calling thread, which becomes the main thread, and ends the
  // process with the loop's exit code when the loop ends.
  [[noreturn]] void run(RunEventHandler handler);
  // The same, but returns the exit code (101 after a fatal error on the main thread) instead
  // of ending the process; for tests and embedders.
  int run_return(RunEventHandler handler);

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<AppInner> inner);
  std::shared_ptr<AppInner> inner_;
};

}  // namespace dornix::shell
