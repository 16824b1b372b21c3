#include "app/reader.hpp"
#include "base/log.hpp"

#include <cstdio>

#include "app/sidecar_protocol.hpp"
#include "voice/services.hpp"
#include "voice/state.hpp"
#include "web/url.hpp"

namespace dornix::app {

namespace {}  // namespace

void navigate_main_to_backend(const shell::AppHandle& app, std::string_view port_text) {
  auto main = app.find_window("main");
  auto url = web::parse_url("http://127.0.0.1:" + std::string(port_text));
  if (!main || !url) return;
  // A port text like "@elsewhere" turns 127.0.0.1 into user info; never leave the loopback host.
  if (url->host != "127.0.0.1") return;
  // Only a port the backend wrote is trusted; an empty one names none.
  if (url->port) app.trust_backend_port(*url->port);
  (void)main->navigate(url->href());
}

void create_floating_windows(const shell::AppHandle& app, std::uint16_t port) {
  auto& state = app.state<voice::VoiceState>();
  if (auto guard = state.backend_port.lock()) **guard = port;
  const bool wayland = state.wayland;

  auto build = [&](std::string_view label, double width, double height, bool floating_flags,
                   shell::PageLoadHandler on_load) -> bool {
    if (app.find_window(label)) return true;
    auto url = voice::floating_window_url(port, label);
    if (!url) return true;
    auto builder =
        voice::window_builder_title(shell::WindowBuilder(std::string(label), shell::WindowUrl::external(*url)));
    builder.inner_size(width, height)
        .resizable(false)
        .visible(false)
        .decorations(false)
        .focused(false)
        .shadow(false)
        .transparent(true);
    builder.spec().dragDropEnabled = false;
    builder.spec().acceptFirstMouse = true;
    if (floating_flags) builder.skip_taskbar(true).always_on_top(true).visible_on_all_workspaces(true);
    if (on_load) builder.on_page_load(std::move(on_load));
    auto made = app.create_window(std::move(builder));
    if (!made) {
      base::log("voice", "could not create floating windows: " + made.error());
      return false;
    }
    return true;
  };

  if (!wayland && !build("mascot", 128, 150, true, nullptr)) return;
  build("assistant", 380, 260, !wayland, &voice::handle_assistant_page_load);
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
          if (auto port = parse_port(l->port_text)) {
            app.trust_backend_port(*port);
            create_floating_windows(app, *port);
          }
        }
        break;
      }
      case platform::ChildEvent::Kind::Error:
        break;
      case platform::ChildEvent::Kind::Terminated:
        (void)keep_awake.send(false);
        break;
    }
  }
  // Receiver first, then the sender, which ends the keep-awake worker.
  events = platform::ChildEvents();
  keep_awake.drop();
}

}  // namespace dornix::app
