#include "app/reader.hpp"
#include "base/log.hpp"

#include <cstdio>

#include "app/sidecar_protocol.hpp"
#include "voice/floating.hpp"
#include "voice/services.hpp"
#include "voice/state.hpp"
#include "web/url.hpp"

namespace dornix::app {

void navigate_main_to_backend(const shell::AppHandle& app, std::string_view port_text) {
  auto main = app.find_window("main");
  auto url = web::parse_url("http://127.0.0.1:" + std::string(port_text));
  if (!main || !url) return;
  // A port text like "@elsewhere" turns 127.0.0.1 into user info; never leave the loopback host.
  if (url->host != "127.0.0.1") return;
  // "main" trusts the origin it is led to, and from now on no other; a port text that names no
  // port (empty, or a path alone) trusts none. The default port is elided from the parsed URL.
  std::optional<std::uint16_t> port = url->port;
  if (!port && !port_text.empty() && port_text.front() >= '0' && port_text.front() <= '9') port = 80;
  app.trust_backend_port("main", port);
  (void)main->navigate(url->href());
}

void read_sidecar_output(keep_awake::RequestSender keep_awake, shell::AppHandle app, platform::ChildEvents events) {
  while (auto event = events.recv()) {
    switch (event->kind) {
      case platform::ChildEvent::Kind::Stderr:
        base::log_line(format_stderr_echo(event->text()));
        break;
      case platform::ChildEvent::Kind::Stdout: {
        StdoutLine line = parse_stdout_line(event->text());
        if (auto* k = std::get_if<KeepAwakeMarker>(&line)) {
          (void)keep_awake.send(k->on);
        } else if (auto* l = std::get_if<ListeningMarker>(&line)) {
          navigate_main_to_backend(app, l->port_text);
          if (auto port = parse_port(l->port_text)) voice::create_floating_windows(app, *port);
        }
        break;
      }
      case platform::ChildEvent::Kind::Error:
        break;
      case platform::ChildEvent::Kind::Terminated:
        // Whatever listens at its ports from now on is not the backend.
        app.end_backend_trust();
        (void)keep_awake.send(false);
        break;
    }
  }
  app.end_backend_trust();
  // Receiver first, then the sender, which ends the keep-awake worker.
  events = platform::ChildEvents();
  keep_awake.drop();
}

}  // namespace dornix::app
