#pragma once
// What a window system must offer the shell core. One implementation runs on GTK 3 +
// WebKitGTK under X11 (src/shell/gtk), one on plain data for tests (src/shell/headless).
// Every member is called on the main thread unless it says otherwise; the implementations check
// it in builds with assertions (main_thread.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "shell/core/window_spec.hpp"
#include "shell/ipc/payload.hpp"

namespace dornix::shell {

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct WorkArea {
  PhysicalPosition position;
  PhysicalSize size;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  WorkArea work_area;
  double scale_factor = 1.0;  // physical pixels per logical pixel
};

// A window definition as the window system needs it: the spec plus the resolved start address.
struct NativeWindowConfig {
  WindowSpec spec;
  std::string start_url;      // absolute address the web view opens first
  std::string bridge_script;  // for document start in the top frame, after the page API
  std::string bridge_key;     // the per-process key every message of the bridge must carry
  // The plugins' page scripts: injected at document start into every frame, the top one
  // included (after the bridge there), in the page's own world.
  std::string page_script;
  std::optional<std::vector<std::uint8_t>> icon_rgba;  // 32-bit RGBA pixels, or none
  std::uint32_t icon_width = 0, icon_height = 0;
};

enum class PageLoadEvent { Started, Finished };

// The page's own message boxes that the shell answers natively.
enum class ScriptDialogKind { Alert, Confirm };

// Callbacks from a native window into the core, all on the main thread.
struct NativeWindowEvents {
  // A call from the page's bridge, decoded from a message that carried `bridge_key`: the
  // window system answers one without the key, or that does not decode, "invalid bridge
  // message" itself (invalid_message_reply) and hands the core nothing. `page_url` is the web
  // view's current address at the time of the message. `reply` is called at most once, from any
  // thread; the window system hands its text to the page as the call's answer. The core may
  // drop `reply` without calling it (a call whose task died): the page's call then stays
  // pending, and the window system releases what it held for it when the function object is
  // destroyed.
  std::function<void(BridgeCall call, const std::string& page_url, std::function<void(std::string reply)> reply)>
      on_call;
  // The user asked to close the window (or close() was called); return true to keep it open.
  // When it returns false the window system destroys the window.
  std::function<bool()> on_close_requested;
  // Once per window, whenever it goes away (a close not kept open, or destroy()). The core
  // releases the NativeWindow only later, never inside this call.
  std::function<void()> on_destroyed;
  std::function<void(PageLoadEvent, std::string url)> on_page_load;
  // The page called alert() or confirm() with `message`; the page waits until `done` is called
  // (at most once, from any thread) with confirm's answer (alert's is ignored). A `done`
  // destroyed uncalled answers false. The window system shows no box of its own for these.
  std::function<void(ScriptDialogKind kind, std::string message, const std::string& page_url,
                     std::function<void(bool)> done)>
      on_script_dialog;
  std::function<void(bool focused)> on_focus_changed;
  std::function<void()> on_moved;
  std::function<void()> on_resized;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  virtual void navigate(const std::string& url) = 0;
  virtual std::string current_url() const = 0;
  // Hands one event delivery (a delivery_json text) to the page's bridge, after every reply and
  // delivery handed over before it; fire and forget.
  virtual void deliver_event(std::string delivery) = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  virtual void set_position(PhysicalPosition position) = 0;  // outer position
  virtual void set_size(PhysicalSize size) = 0;              // inner size
  virtual void set_ignore_cursor_events(bool ignore) = 0;
  virtual void start_dragging() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;  // as if the user closed it: raises close-requested
  virtual void destroy() = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_resizable() const = 0;
  virtual bool is_always_on_top() const = 0;
  virtual std::string title() const = 0;
  virtual PhysicalPosition inner_position() const = 0;
  virtual PhysicalPosition outer_position() const = 0;
  virtual PhysicalSize inner_size() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
};

// Serves the shell's own URI scheme: the request's URL path (as requested, without query or
// fragment) in, body and content type out (none: not found). Called on the main thread.
struct SchemeResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
};
using SchemeHandler = std::function<std::optional<SchemeResponse>(const std::string& path)>;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Registers the shell's URI scheme before any window exists, while the application is built
  // (before the loop runs, so before there is a main thread).
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // Runs the event loop on the calling thread, which becomes the main thread; calls
  // `on_ready` once inside the loop. Returns the exit code passed to quit(). Tasks still
  // queued when the loop ends are destroyed without running before run() returns (a caller
  // waiting for one learns then that no answer comes), and no task runs after it returned.
  virtual int run(std::function<void()> on_ready) = 0;
  // Any thread: ends the loop after the current callback; may be called inside on_ready.
  virtual void quit(int exit_code) = 0;
  // Any thread: runs `task` on the main thread, in the order posted (tasks posted before
  // run() wait for the loop). False when the task will never run: the loop has ended, or the
  // system takes no more messages for the loop's thread and no task is running there to take
  // this one after it.
  virtual bool post(std::function<void()> task) = 0;
  // Any thread. True only on the thread inside run(), while the loop runs.
  virtual bool is_main_thread() const = 0;

  // An error (window_refused) when the window system refuses the window. Events may be raised
  // only after this returns: the page-load events of the start page included.
  virtual base::Expected<std::unique_ptr<NativeWindow>> create_window(NativeWindowConfig config,
                                                                      NativeWindowEvents events) = 0;

  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual std::vector<Monitor> available_monitors() const = 0;
  virtual std::optional<PhysicalPosition> cursor_position() const = 0;
  // True under a Wayland session, where floating windows and global shortcuts are not offered.
  virtual bool is_wayland() const = 0;
};

// What create_window answers when the window system refuses the window labelled `label`.
inline base::Error window_refused(const std::string& label) {
  return base::Error{"the window system could not create the window `" + label + "`"};
}

}  // namespace dornix::shell
