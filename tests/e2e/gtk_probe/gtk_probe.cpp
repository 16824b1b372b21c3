// Drives the GTK window system through its interface alone and writes what it saw as JSON
// lines: page loads, bridge messages, window queries. Commands arrive on standard input, one
// a line: "ID VERB LABEL [ARGS...]"; each ends with {"event":"done","id":ID}. An X11
// connection of its own checks what the server really has (mapping, input shape, icon).
//
//   dornix-gtk-probe --report FILE [--seconds N]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_window_system.hpp"
#include "shell/gtk/services.hpp"
#include "shell/ipc/bridge.hpp"

namespace {

using dornix::shell::Monitor;
using dornix::shell::NativeWindow;
using dornix::shell::NativeWindowConfig;
using dornix::shell::NativeWindowEvents;
using dornix::shell::PageLoadEvent;
using dornix::shell::SchemeResponse;
using dornix::shell::WindowSystem;
using nlohmann::json;

// Has the shape that call() in kBridgeScript rebuilds on the page, an "ok" flag beside a "value",
// so a page that gets this reply sees the value "pong".
constexpr const char* kFixedReply = R"({"ok":true,"value":"pong"})";
// Has a different value from kFixedReply, so the got-thread message shows which of the two replies
// reached the page.
constexpr const char* kThreadReply = R"({"ok":true,"value":"from-thread"})";

// Runs in the top frame of every page after the page API exists and before the page's own
// scripts, in the page's world: the probe's pages call through the API with their message as
// the arguments of "probe", and get the reply back as the text the shell wrote.
constexpr const char* kBridgeScript = R"JS(
(function () {
  const ipc = window.__DORNIX_IPC__;
  const call = (args) => ipc.invoke('probe', args).then(value => JSON.stringify({ok: true, value}),
                                                         error => JSON.stringify({ok: false, error}));
  window.__dornixProbe = {
    send(value) { return call(typeof value === 'string' ? JSON.parse(value) : value); },
    long(units) { return call({kind: 'long', pad: 'x'.repeat(units)}); },   // a call above the bound
  };
})();
)JS";

// The script awaits nearly every step, so its messages come in a fixed order; only the frame's
// relayed message and input events may fall anywhere among them. The "drop" call is not awaited,
// because a reply that never came would stall the rest: the page waits 1000 ms and then reports
// what became of it. As call() turns a rejection into a resolved string, a rejected drop reads
// "resolved with string", and "pending" means that nothing came back.
constexpr const char* kMainPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<style>html,body{margin:0;height:100%;background:#1e90ff}</style></head>
<body>
<iframe src="/frame" style="position:absolute;left:900px;top:500px;width:100px;height:100px;border:0"></iframe>
<script>
const P = window.__dornixProbe;
document.addEventListener('mousedown', e => P.send({kind: 'click', window: 'main', x: e.clientX, y: e.clientY}));
document.addEventListener('keydown', e => P.send({kind: 'key', key: e.key, ctrl: e.ctrlKey, width: innerWidth}));
document.addEventListener('wheel', e => P.send({kind: 'wheel', ctrl: e.ctrlKey, width: innerWidth}));
window.addEventListener('message', e => {
  if (e.data && e.data.frame) P.send({kind: 'frame', injected: e.data.injected, channel: e.data.channel});
});
(async () => {
  const reply = await P.send({kind: 'hello', href: location.href});
  await P.send({kind: 'got', reply});
  await P.send({kind: 'reach', channel: !!(window.webkit && window.webkit.messageHandlers &&
                                           window.webkit.messageHandlers.dornix)});
  await P.send({kind: 'got-invalid', reply: await P.send({kind: 'never sent', n: 1n})});
  await P.send({kind: 'got-long', reply: await P.long(16 * 1024 * 1024 + 1)});
  const fromThread = await P.send({kind: 'thread'});
  await P.send({kind: 'got-thread', reply: fromThread});
  let state = 'pending';
  P.send({kind: 'drop'}).then(v => { state = 'resolved with ' + typeof v; }, () => { state = 'rejected'; });
  await new Promise(r => setTimeout(r, 1000));
  await P.send({kind: 'drop-state', state});
  try {
    const r = await fetch('/data.json');
    await P.send({kind: 'fetch', status: r.status, type: r.headers.get('content-type'), body: await r.text()});
  } catch (e) { await P.send({kind: 'fetch', error: String(e)}); }
  try {
    const r = await fetch('/missing');
    await P.send({kind: 'fetch-missing', status: r.status});
  } catch (e) { await P.send({kind: 'fetch-missing', error: String(e)}); }
  await P.send({kind: 'done', width: innerWidth, height: innerHeight, type: document.contentType});
})();
</script></body></html>
)HTML";

// The frame reports through its parent, which relays the message as kind "frame". `injected` is
// true if the probe's script ran here, otherwise a string such as "ipc=undefined". Both are
// truthy, so a reader has to compare the value itself.
constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><body style="margin:0;background:#00ff00"><script>
parent.postMessage({frame: true, injected: typeof window.__dornixProbe !== 'undefined' || 'ipc=' + typeof window.__DORNIX_IPC__,
                    channel: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dornix)}, '*');
</script></body></html>
)HTML";

// Both arguments are pasted into the page unescaped: `colour` has to be a plain CSS colour, and
// `name` must hold no quote, as it lands inside a single-quoted script string. `name` should equal
// the window's label, so that clicks can be matched to windows.
std::string colour_page(const char* colour, const char* name) {
  return std::string(
             "<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%;background:") +
         colour + "}</style></head><body><script>const P = window.__dornixProbe;" +
         "document.addEventListener('mousedown', e => P.send({kind: 'click', window: '" + name +
         "', x: e.clientX, y: e.clientY}));" + "P.send({kind: 'hello', href: location.href});</script></body></html>";
}

// Answers every request for the custom scheme. Paths are compared whole, and any path not listed
// gets the main page, so a mistyped path shows up as a second main page and not as an error.
std::optional<SchemeResponse> serve(const std::string& path) {
  auto bytes = [](const std::string& text, const char* type) {
    // Copies the text without a terminating NUL, so the body is exactly as long as the string.
    return SchemeResponse{std::vector<std::uint8_t>(text.begin(), text.end()), type};
  };
  // The one path with no response; the main page fetches it and reports the status or the error it
  // sees.
  if (path == "/missing") return std::nullopt;
  if (path == "/data.json") return bytes(R"({"hello":"scheme"})", "application/json");
  if (path == "/frame") return bytes(kFramePage, "text/html");
  if (path == "/overlay") return bytes(colour_page("#dc143c", "overlay"), "text/html");
  if (path == "/hidden") return bytes(colour_page("#ffd700", "hidden"), "text/html");
  return bytes(kMainPage, "text/html");
}

// Writes one JSON object per line. There is no lock, so writes have to come from one thread: the
// probe's own threads post a task to the main thread when they have something to report.
class Report {
 public:
  // Truncates, so lines left by an earlier run with the same path are not mixed with this one's.
  explicit Report(const std::string& path) : out_(path, std::ios::trunc) {}
  bool ok() const { return out_.good(); }
  void write(const json& line) {
    out_ << line.dump() << '\n';
    // Flushing each line lets a test follow the file while the probe runs, and keeps the last
    // lines when the process leaves through _Exit, which does not destroy or flush the stream.
    out_.flush();
  }

 private:
  std::ofstream out_;
};

// A missing monitor becomes JSON null, as does a missing name. The work area is one flat array, x,
// y, width, height, while position and size are pairs.
json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return {{"name", monitor->name ? json(*monitor->name) : json(nullptr)},
          {"position", {monitor->position.x, monitor->position.y}},
          {"size", {monitor->size.width, monitor->size.height}},
          {"work_area",
           {monitor->work_area.position.x, monitor->work_area.position.y, monitor->work_area.size.width,
            monitor->work_area.size.height}},
          {"scale", monitor->scale_factor}};
}

// What the X server itself says about the top-level window titled `title`.
class XInspector {
 public:
  // Opens the display named by the environment. If that fails the pointer stays null and inspect()
  // answers null for every title.
  XInspector() : display_(XOpenDisplay(nullptr)) {}
  ~XInspector() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // The destructor closes the connection, so a copy would close it a second time.
  XInspector(const XInspector&) = delete;
  XInspector& operator=(const XInspector&) = delete;

  // Has three outcomes to tell apart: null without a connection, {"exists": false} if no window
  // has the title, and the full object otherwise.
  json inspect(const std::string& title) {
    if (display_ == nullptr) return nullptr;
    const Window window = find(DefaultRootWindow(display_), title);
    if (window == 0) return json{{"exists", false}};
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int count = 0, ordering = 0;
    // An input region set to empty yields no rectangles, so input_rects is []. A window whose
    // input shape was never set yields one rectangle covering all of it.
    XRectangle* rects = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
    json rect_list = json::array();
    for (int i = 0; i < count; ++i) rect_list.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects != nullptr) XFree(rects);
    return json{{"exists", true},
                {"mapped", attributes.map_state == IsViewable},
                {"size", {attributes.width, attributes.height}},
                {"input_rects", rect_list},
                {"icon_cardinals", icon_cardinals(window)}};
  }

 private:
  // Searches the tree depth first, because a window manager may put a frame of its own between the
  // root and the application's window. The title must match exactly, so "Dornix" does not find
  // "Dornix overlay". Returns the first match, or 0.
  Window find(Window parent, const std::string& title) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree demands places for the root and the parent, though neither is used. A failed
    // query counts as no match in this branch.
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    // A match ends the loop through its condition and not by returning, so the child list below is
    // still freed.
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (title == name) found = children[i];
        XFree(name);
      }
      if (found == 0) found = find(children[i], title);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Counts the 32-bit values in the window's icon property. Each image there is a width, a height
  // and one value per pixel, so a single 16 by 16 icon gives 2 + 256 = 258. A window without the
  // property gives 0, since that query succeeds with no items.
  long icon_cardinals(Window window) {
    // False asks the server to create the atom if nobody has used the name yet, so the query below
    // has a valid atom even when no window has an icon.
    const Atom icon = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so at most 1048576 values are read and counted.
    if (XGetWindowProperty(display_, window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success) {
      return 0;
    }
    if (data != nullptr) XFree(data);
    return static_cast<long>(items);
  }

  Display* display_;
};

// Holds what the callbacks and commands share. The event callbacks keep `this`, so a Probe must
// stay at one address and outlive its windows.
struct Probe {
  std::unique_ptr<WindowSystem> window_system;
  std::unique_ptr<Report> report;
  // An entry is null when the window could not be created; command() treats that like an unknown
  // label.
  std::map<std::string, std::unique_ptr<NativeWindow>> windows;
  // The title each window was opened with, which is how the X inspector finds it.
  std::map<std::string, std::string> titles;
  XInspector x11;

  void open(NativeWindowConfig config) {
    // Copied first, because `config` is moved from below while the callbacks and the two maps
    // still need the label.
    const std::string label = config.spec.label;
    titles[label] = config.spec.title;
    NativeWindowEvents events;
    events.on_call = [this, label](dornix::shell::BridgeCall call, const std::string& page_url,
                                   std::function<void(std::string)> reply) {
      on_call(label, std::move(call), page_url, std::move(reply));
    };
    // The returned value is the one reported as "kept", so the report shows the decision that the
    // window system was given.
    events.on_close_requested = [this, label] {
      const bool keep = label == "main";  // "main" refuses to close, the others may
      report->write({{"event", "close_requested"}, {"label", label}, {"kept", keep}});
      return keep;
    };
    events.on_destroyed = [this, label] { report->write({{"event", "destroyed"}, {"label", label}}); };
    events.on_page_load = [this, label](PageLoadEvent what, std::string url) {
      report->write({{"event", "page_load"},
                     {"label", label},
                     {"state", what == PageLoadEvent::Started ? "started" : "finished"},
                     {"url", url}});
    };
    events.on_focus_changed = [this, label](bool focused) {
      report->write({{"event", "focus"}, {"label", label}, {"focused", focused}});
    };
    // Records the dialog and answers false at once, so the page does not wait for a person to
    // respond.
    events.on_script_dialog = [this, label](dornix::shell::ScriptDialogKind, std::string message,
                                            const std::string& page_url, std::function<void(bool)> done) {
      report->write({{"event", "script_dialog"}, {"label", label}, {"message", message}, {"page_url", page_url}});
      done(false);
    };
    events.on_moved = [this, label] { report->write({{"event", "moved"}, {"label", label}}); };
    events.on_resized = [this, label] { report->write({{"event", "resized"}, {"label", label}}); };
    // Set here for every window, so callers fill in only the page, the script and the look.
    config.bridge_key = dornix::shell::bridge_key();
    auto made = window_system->create_window(std::move(config), std::move(events));
    windows[label] = made ? std::move(*made) : nullptr;
  }

  // Each call is one of "probe", its key checked by the window system; its arguments are what
  // the page sent.
  void on_call(const std::string& label, dornix::shell::BridgeCall call, const std::string& page_url,
               std::function<void(std::string)> reply) {
    std::string kind;
    // contains() comes before the lookup because operator[] on a const object requires the key to
    // exist. Any other payload leaves `kind` empty and gets the fixed reply.
    const json& payload = call.payload.value;
    if (payload.is_object() && payload.contains("kind") && payload["kind"].is_string())
      kind = payload["kind"].get<std::string>();
    // Written before any reply, so the line for a call precedes whatever the page sends on
    // receiving its answer. Byte payloads are reported as an empty message.
    report->write({{"event", "message"},
                   {"label", label},
                   {"page_url", page_url},
                   {"command", call.command},
                   {"message", call.payload.is_bytes() ? std::string() : dornix::shell::dump_json(payload)},
                   {"main_thread", window_system->is_main_thread()}});
    if (kind == "drop") return;  // the reply function dies unanswered
    if (kind == "thread") {
      // Replies from a thread other than the main one, after a delay. The thread owns the moved
      // reply and takes nothing else from the probe, so it may outlive this call.
      std::thread([reply = std::move(reply)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(kThreadReply);
        reply("a second answer is ignored");
      }).detach();
      return;
    }
    // The reply goes out before the quit request, so a page that asks to quit is answered first.
    reply(kFixedReply);
    if (kind == "quit") window_system->quit(0);
  }

  // Needs a label with a live entry in `windows`; command() checks that before calling. The
  // shell's answers and the X server's stand side by side, so "visible" can be compared with x11's
  // "mapped". The X lookup uses the title from opening, so it finds nothing if the title has since
  // changed.
  json query(const std::string& label) {
    NativeWindow& w = *windows.at(label);
    const auto inner = w.inner_size(), outer = w.outer_size();
    const auto inner_pos = w.inner_position(), outer_pos = w.outer_position();
    return {{"label", label},
            {"visible", w.is_visible()},
            {"minimized", w.is_minimized()},
            {"maximized", w.is_maximized()},
            {"focused", w.is_focused()},
            {"fullscreen", w.is_fullscreen()},
            {"decorated", w.is_decorated()},
            {"resizable", w.is_resizable()},
            {"always_on_top", w.is_always_on_top()},
            {"title", w.title()},
            {"url", w.current_url()},
            {"inner_size", {inner.width, inner.height}},
            {"outer_size", {outer.width, outer.height}},
            {"inner_position", {inner_pos.x, inner_pos.y}},
            {"outer_position", {outer_pos.x, outer_pos.y}},
            {"scale", w.scale_factor()},
            {"monitor", monitor_json(w.current_monitor())},
            {"x11", x11.inspect(titles.at(label))}};
  }

  // Four threads post 500 tasks each; every thread's tasks must run in the order posted.
  void burst() {
    // Together 2000 tasks, which is the count that the final line reports.
    constexpr int kThreads = 4, kEach = 500;
    struct Seen {
      std::vector<int> next = std::vector<int>(kThreads, 0);
      int count = 0;
      bool in_order = true;
    };
    // Shared, because burst() returns before the tasks run; the last closure to go frees it. There
    // is no lock, as the fields are touched only inside posted tasks.
    auto seen = std::make_shared<Seen>();
    for (int t = 0; t < kThreads; ++t) {
      std::thread([this, seen, t] {
        for (int i = 0; i < kEach; ++i) {
          window_system->post([this, seen, t, i] {
            // next[t] is the index expected from thread t. If task 7 of a thread ran right after
            // its task 5, next[t] would be 6, not 7, and in_order would turn false for good.
            if (seen->next[t] != i) seen->in_order = false;
            seen->next[t] = i + 1;
            // True for the 2000th task alone, so there is one burst line, and none at all if a
            // task is lost. The command's own "done" is written by the task that starts the
            // threads, so it comes before this line.
            if (++seen->count == kThreads * kEach) {
              report->write({{"event", "burst"},
                             {"count", seen->count},
                             {"in_order", seen->in_order},
                             {"main_thread", window_system->is_main_thread()}});
            }
          });
        }
      }).detach();
    }
  }

  // One command from standard input, on the main thread.
  void command(const std::string& line) {
    // Fields missing from the line leave their strings empty, so a bare "ID quit" is a complete
    // command.
    std::istringstream in(line);
    std::string id, verb, label;
    in >> id >> verb >> label;
    json out{{"event", "result"}, {"id", id}, {"verb", verb}};
    auto found = windows.find(label);
    // Null both for an unknown label and for a window whose creation failed.
    NativeWindow* w = found == windows.end() ? nullptr : found->second.get();
    try {
      // The verbs tested before the null check concern the whole window system and need no label;
      // those after it can rely on `w`.
      if (verb == "quit") {
        window_system->quit(0);
      } else if (verb == "window_system") {
        json monitors = json::array();
        for (const auto& m : window_system->available_monitors()) monitors.push_back(monitor_json(m));
        const auto cursor = window_system->cursor_position();
        out["primary"] = monitor_json(window_system->primary_monitor());
        out["monitors"] = monitors;
        out["cursor"] = cursor ? json{cursor->x, cursor->y} : json(nullptr);
        out["wayland"] = window_system->is_wayland();
        out["main_thread"] = window_system->is_main_thread();
      } else if (verb == "burst") {
        burst();
      } else if (w == nullptr) {
        out["error"] = "no window " + label;
      } else if (verb == "query") {
        out["query"] = query(label);
      } else if (verb == "ignore") {
        // A missing or unreadable number counts as 0, which turns ignoring off.
        int on = 0;
        in >> on;
        w->set_ignore_cursor_events(on != 0);
      } else if (verb == "show") {
        w->show();
      } else if (verb == "hide") {
        w->hide();
      } else if (verb == "focus") {
        w->set_focus();
      } else if (verb == "unminimize") {
        w->unminimize();
      } else if (verb == "maximize") {
        // Toggles, so sending the verb twice brings back the earlier state.
        w->toggle_maximize();
      } else if (verb == "close") {
        // Neither this verb nor "destroy" takes the entry out of `windows`, so later verbs for the
        // label still reach the same object.
        w->close();
      } else if (verb == "destroy") {
        w->destroy();
      } else if (verb == "move") {
        // Coordinates left out stay 0, so "move" with no numbers goes to 0, 0.
        std::int32_t x = 0, y = 0;
        in >> x >> y;
        w->set_position({x, y});
      } else if (verb == "size") {
        std::uint32_t width = 0, height = 0;
        in >> width >> height;
        w->set_size({width, height});
      } else if (verb == "navigate") {
        // Read up to the next blank, so spaces in a URL have to be percent-encoded.
        std::string url;
        in >> url;
        w->navigate(url);
      } else if (verb == "eval") {
        std::string script;
        // Takes the rest of the line, inner spaces included, after skipping the blanks before it.
        // A script therefore has to fit on one line.
        std::getline(in >> std::ws, script);
        // Relies on the web view being the direct child of the native window. Without a native
        // window nothing runs, and the result carries no error.
        if (GtkWindow* native = dornix::shell::gtk::native_gtk_window(*w)) {
          WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(native)));
          // No callback is given, so the script's value and its exceptions are not reported, and
          // the result line does not wait for it. A script that has something to tell must send it
          // over the bridge.
          webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
      } else {
        // Reached only with a known window; a wrong verb with a wrong label reports "no window"
        // instead.
        out["error"] = "unknown verb " + verb;
      }
    } catch (const std::exception& e) {
      // A throwing verb becomes an error in its result line, and later commands still run.
      out["error"] = e.what();
    }
    report->write(out);
  }
};

// Builds 16 * 16 * 4 = 1024 bytes, four per pixel in the order red, green, blue, alpha, all one
// opaque colour.
std::vector<std::uint8_t> test_icon() {
  std::vector<std::uint8_t> rgba(16 * 16 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0x63;
    rgba[i + 1] = 0x66;
    rgba[i + 2] = 0xf1;
    rgba[i + 3] = 0xff;
  }
  return rgba;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report_path;
  double seconds = 60;
  // Arguments it does not know are passed over, and so is an option in last place with no value: a
  // trailing "--report" leaves the path empty and ends in the usage message.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc) {
      report_path = argv[++i];
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      // atof gives 0 for text that is not a number, which makes the timeout fire at once.
      seconds = std::atof(argv[++i]);
    }
  }
  if (report_path.empty()) {
    std::fprintf(stderr, "usage: dornix-gtk-probe --report FILE [--seconds N]\n");
    return 2;
  }

  // Lives in main's frame to the end of the process, as the callbacks and the detached threads
  // refer to it.
  Probe probe;
  probe.report = std::make_unique<Report>(report_path);
  // Checked before the window system is made, so a bad path is told apart from a missing display
  // by status 2 against 3.
  if (!probe.report->ok()) {
    std::fprintf(stderr, "cannot write %s\n", report_path.c_str());
    return 2;
  }
  probe.window_system = dornix::shell::gtk::make_gtk_window_system(&argc, &argv);
  if (!probe.window_system) {
    std::fprintf(stderr, "no display\n");
    return 3;
  }
  // Has to come before the windows are opened, since their start pages use this scheme.
  probe.window_system->register_scheme("dornix", serve);

  const int code = probe.window_system->run([&probe, seconds] {
    // Written before any window is opened, so "ready" says nothing about pages; a test waits for
    // the page_load lines for that.
    probe.report->write({{"event", "ready"}, {"main_thread", probe.window_system->is_main_thread()}});

    NativeWindowConfig main_config;
    main_config.spec.label = "main";
    main_config.spec.title = "Dornix";
    main_config.spec.width = 1280;
    main_config.spec.height = 800;
    main_config.spec.min_width = 900;
    main_config.spec.min_height = 600;
    main_config.spec.drag_drop_enabled = false;
    main_config.start_url = "dornix://localhost/";
    main_config.bridge_script = kBridgeScript;
    // The byte count has to agree with the width and height given below it.
    main_config.icon_rgba = test_icon();
    main_config.icon_width = 16;
    main_config.icon_height = 16;
    probe.open(std::move(main_config));

    // Floating windows as the voice overlay makes them: no frame, fixed size, on top.
    NativeWindowConfig overlay;
    overlay.spec.label = "overlay";
    overlay.spec.title = "Dornix overlay";
    overlay.spec.width = 200;
    overlay.spec.height = 150;
    overlay.spec.x = 100;
    overlay.spec.y = 100;
    overlay.spec.resizable = false;
    overlay.spec.decorations = false;
    overlay.spec.transparent = true;
    overlay.spec.always_on_top = true;
    overlay.spec.skip_taskbar = true;
    overlay.spec.focus = false;
    overlay.start_url = "dornix://localhost/overlay";
    overlay.bridge_script = kBridgeScript;
    probe.open(std::move(overlay));

    // Starts invisible but has a start page all the same, so a "hello" from it shows that a page
    // runs in a window not yet shown. The "show" verb can bring it up later.
    NativeWindowConfig hidden;
    hidden.spec.label = "hidden";
    hidden.spec.title = "Dornix hidden";
    hidden.spec.width = 380;
    hidden.spec.height = 260;
    hidden.spec.x = 1400;
    hidden.spec.y = 100;
    hidden.spec.resizable = false;
    hidden.spec.decorations = false;
    hidden.spec.transparent = true;
    hidden.spec.visible = false;
    hidden.spec.focus = false;
    hidden.start_url = "dornix://localhost/hidden";
    hidden.bridge_script = kBridgeScript;
    probe.open(std::move(hidden));

    // Commands from standard input reach the main thread through post(), in order.
    std::thread([&probe] {
      std::string line;
      // The end of standard input stops only this thread; the probe runs on until a quit or the
      // timeout.
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        // The line is copied into the task, because this thread overwrites its own with the next
        // one. A refused post ends the reader.
        if (!probe.window_system->post([&probe, line] {
              probe.command(line);
              std::istringstream in(line);
              std::string id;
              in >> id;
              // Written by the same task right after command(), so a command's result line
              // precedes its "done", even when the result is an error.
              probe.report->write({{"event", "done"}, {"id", id}});
            })) {
          break;
        }
      }
    }).detach();

    std::thread([&probe, seconds] {
      // Counts from after the windows were opened. The double allows fractions, such as 0.5 for
      // half a second.
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      probe.window_system->post([&probe] {
        probe.report->write({{"event", "timeout"}});
        // Differs from the 0 of the quit commands, so a run that timed out can be told from one
        // that was asked to stop.
        probe.window_system->quit(4);
      });
    }).detach();
  });

  // The task is empty because only the returned flag matters: the report records whether a post is
  // still accepted once run() has returned.
  const bool posted_after_end = probe.window_system->post([] {});
  probe.report->write({{"event", "ended"}, {"code", code}, {"post_after_end", posted_after_end}});
  // Done by hand while the report and the window system still exist, because _Exit runs no
  // destructors. A "destroyed" line caused by this comes after "ended".
  probe.windows.clear();
  // _Exit does not flush C streams, so the two output streams are flushed one by one.
  std::fflush(stdout);  // not stdin's lock: the reader thread holds it in getline
  std::fflush(stderr);
  // Detached reader and timer threads may still hold references into `probe`.
  std::_Exit(code);
}
