// The shell side of the bridge benchmark: the application assembled as the product does it
// for pages (GTK window system, the compiled-in context and its access table), with one window.
//
//   bridge-shell-host URL     "main" on URL, trusted at URL's port as the backend's origin
//   bridge-shell-host --loading
//                             the context's own main window on the embedded loading page
// Prints "loaded NS" (CLOCK_MONOTONIC, nanoseconds) when the first page has finished loading.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "context/assets_data.hpp"
#include "context/build.hpp"
#include "shell/core/app.hpp"
#include "shell/core/invoke.hpp"
#include "shell/gtk/gtk_window_system.hpp"
#include "support/placeholder_plugin.hpp"
#include "web/url.hpp"

using namespace dornix;

namespace {

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void report_first_load(const shell::Window&, shell::PageLoadEvent event, const std::string&) {
  static bool reported = false;
  if (event != shell::PageLoadEvent::Finished || reported) return;
  reported = true;
  std::printf("loaded %lld\n", monotonic_ns());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<shell::WindowSystem> window_system = shell::gtk::make_gtk_window_system(&argc, &argv);
  if (!window_system || argc < 2) {
    std::fprintf(stderr, "usage: bridge-shell-host URL | --loading (with a display)\n");
    return 2;
  }
  const std::string target = argv[1];
  const bool loading = target == "--loading";

  shell::AppBuilder builder(std::move(window_system));
  for (const char* name : {"single-instance", "shell", "dialog", "updater", "global-shortcut", "notification"})
    builder.plugin(std::make_unique<test::PlaceholderPlugin>(name));
  builder.invoke_handler([](shell::Invoke) { return false; });
  builder.setup([target, loading](shell::AppHandle& app) -> base::Expected<void> {
    if (loading) {
      for (const auto& spec : app.context().settings.windows) {
        if (spec.label != "main") continue;
        auto made = app.create_window(shell::WindowBuilder(spec).on_page_load(&report_first_load));
        if (!made) return base::Error{made.error()};
      }
      return {};
    }
    auto url = web::parse_url(target);
    if (!url || !url->port) return base::Error{"URL with a port wanted: " + target};
    shell::WindowBuilder window("main", shell::WindowUrl::external(target));
    window.title("bridge bench").inner_size(800, 600).visible(true).on_page_load(&report_first_load);
    window.backend_port(*url->port);
    auto made = app.create_window(std::move(window));
    if (!made) return base::Error{made.error()};
    return {};
  });

  shell::AppContext context = context::build_app_context(context::embedded_asset_table());
  // Made by the setup hook, so that the first load can be timed.
  for (auto& spec : context.settings.windows) spec.create = false;
  auto app = builder.build_app(std::move(context));
  if (!app) {
    std::fprintf(stderr, "bridge-shell-host: %s\n", app.error().c_str());
    return 101;
  }
  return app->run_return([](shell::AppHandle&, const shell::RunEvent&) {});
}
