// A host for end-to-end tests of the shell: the application assembled as the product does it
// for pages (GTK window system, the compiled-in context and its access table, the product's
// plugin names), but with test windows given on the command line instead of the product's own,
// and a dispatcher that echoes the application commands it is handed, so a test can see which
// calls the access layer let through.
//
//   dornix-e2e-host [--window LABEL=URL]... [--trust-port N] [--trust-certificate PEM] [--quit-after SECONDS]
//
// --trust-port: every window trusts http://127.0.0.1:N as its backend origin (without it, none
// trusts any remote page).
// --trust-certificate: the web views accept this (self-signed) certificate from 127.0.0.1, so
// that a test's https pages load and reach the access layer. Only this host does it: the shell
// itself accepts no certificate beyond the system's.
//
// A call whose arguments hold "shutBridgeSockets": true first shuts the web views' ends of the
// page bridge's sockets down, as a failed socket would be, while the view is handling its calls.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "context/assets_data.hpp"
#include "context/build.hpp"
#include "shell/core/app.hpp"
#include "shell/core/invoke.hpp"
#include "shell/gtk/gtk_window_system.hpp"
#include "support/placeholder_plugin.hpp"

using namespace dornix;

namespace {

struct Options {
  std::vector<std::pair<std::string, std::string>> windows;  // label, URL
  std::optional<std::uint16_t> trusted_port;
  std::string trusted_certificate;  // PEM file; empty: none
  double quit_after = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "dornix-e2e-host: %s\n", why.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--window") {
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) usage("--window wants LABEL=URL");
      o.windows.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--trust-port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      if (port <= 0 || port > 65535) usage("bad port " + value);
      o.trusted_port = static_cast<std::uint16_t>(port);
    } else if (arg == "--trust-certificate") {
      o.trusted_certificate = value;
    } else if (arg == "--quit-after") {
      o.quit_after = std::strtod(value.c_str(), nullptr);
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  return o;
}

// The view's ends of the bridge's sockets (the stream socket pairs the shell makes), with their
// inodes, so that a number reused since is told apart. The host links with --wrap=socketpair:
// every socket pair that the shell's own code makes comes through here.
std::mutex g_ends_lock;
std::vector<std::pair<int, ino_t>> g_view_ends;

bool is_view_end(int fd, ino_t inode) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_ino == inode;
}

}  // namespace

extern "C" int __real_socketpair(int domain, int type, int protocol, int ends[2]);
extern "C" int __wrap_socketpair(int domain, int type, int protocol, int ends[2]) {
  const int made = __real_socketpair(domain, type, protocol, ends);
  struct stat st {};
  if (made == 0 && domain == AF_UNIX && (type & 0xf) == SOCK_STREAM && ::fstat(ends[0], &st) == 0) {
    std::lock_guard<std::mutex> hold(g_ends_lock);
    std::erase_if(g_view_ends, [](const auto& end) { return !is_view_end(end.first, end.second); });
    g_view_ends.emplace_back(ends[0], st.st_ino);
  }
  return made;
}

namespace {

void shut_bridge_sockets() {
  std::lock_guard<std::mutex> hold(g_ends_lock);
  int shut = 0;
  for (const auto& [fd, inode] : g_view_ends)
    if (is_view_end(fd, inode) && ::shutdown(fd, SHUT_RDWR) == 0) ++shut;
  std::printf("shut %d bridge socket(s)\n", shut);
  std::fflush(stdout);
}

// Application commands reach the dispatcher only when the access table admitted them; the echo
// makes that visible. A name of a plugin family is never the dispatcher's to answer.
bool echo_handler(shell::Invoke call) {
  const std::string& name = call.command();
  if (name.empty() || name.find(':') != std::string::npos || name.find('|') != std::string::npos) return false;
  const nlohmann::json& args = call.payload().value;
  if (args.is_object() && args.value("shutBridgeSockets", false)) shut_bridge_sockets();
  call.resolve(nlohmann::json{{"echo", name}});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<shell::WindowSystem> window_system = shell::gtk::make_gtk_window_system(&argc, &argv);
  if (!window_system) {
    std::fprintf(stderr, "dornix-e2e-host: cannot open the display\n");
    return 1;
  }
  const Options options = parse(argc, argv);
  if (!options.trusted_certificate.empty()) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(options.trusted_certificate.c_str(), &error);
    if (certificate == nullptr) {
      std::fprintf(stderr, "dornix-e2e-host: %s: %s\n", options.trusted_certificate.c_str(), error->message);
      return 2;
    }
    // The shell's web views all live in the default context.
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), certificate, "127.0.0.1");
    g_object_unref(certificate);
  }

  shell::AppBuilder builder(std::move(window_system));
  for (const char* name : {"single-instance", "shell", "dialog", "updater", "global-shortcut", "notification"})
    builder.plugin(std::make_unique<test::PlaceholderPlugin>(name));
  builder.invoke_handler(&echo_handler);
  builder.setup([options](shell::AppHandle& app) -> dornix::base::Expected<void> {
    int index = 0;
    for (const auto& [label, url] : options.windows) {
      shell::WindowBuilder window(label, shell::WindowUrl::external(url));
      window.title("e2e " + label)
          .inner_size(400, 300)
          .position(10 + (index % 4) * 460, 10 + (index / 4) * 360)
          .visible(true);
      if (options.trusted_port) window.backend_port(*options.trusted_port);
      ++index;
      auto made = app.create_window(std::move(window));
      if (!made) return dornix::base::Error{"window " + label + ": " + made.error()};
    }
    if (options.quit_after > 0) {
      std::thread([app, seconds = options.quit_after] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        if (!app.exit_app(0)) std::_Exit(0);
      }).detach();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return {};
  });

  shell::AppContext context = context::build_app_context(context::embedded_asset_table());
  context.settings.windows.clear();  // only the windows the test asks for
  auto app = builder.build_app(std::move(context));
  if (!app) {
    std::fprintf(stderr, "error while building the e2e host: %s\n", app.error().c_str());
    return 101;
  }
  return app->run_return([](shell::AppHandle&, const shell::RunEvent&) {});
}
