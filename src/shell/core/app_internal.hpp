#pragma once
// The running application behind every AppHandle. Private to src/shell/core.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/ipc/access.hpp"

namespace dornix::shell {

struct WindowEntry {
  std::uint64_t id = 0;
  std::string label;
  WindowSpec spec;
  PageLoadHandler on_page_load;
  // The port of the backend origin this window's pages are trusted at; -1: none.
  std::atomic<std::int32_t> backend_port{-1};
  // The page address last classified, and what it was classified as: a call from the same
  // address reuses it; any other address (a navigation) is classified afresh before the call
  // is decided.
  std::mutex origin_mutex;
  std::optional<std::string> origin_address;
  std::optional<PageOrigin> origin;
  std::shared_ptr<NativeWindow> native;  // main thread only; null while it is being made
};

// One page listener: registered by the page of window `window_id`, bound to `target` or none.
struct ListenerEntry {
  std::uint64_t id = 0;
  std::string event;
  std::uint64_t window_id = 0;
  std::optional<std::string> target;
  std::int64_t handler = 0;
  std::string page;
};

// One caller waiting for the main thread.
struct WaitSlot {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  void finish(bool did_run) {
    {
      std::lock_guard g(mutex);
      if (done) return;
      done = true;
      ran = did_run;
    }
    cv.notify_all();
  }
};

struct AppInner : std::enable_shared_from_this<AppInner> {
  std::unique_ptr<WindowSystem> window_system;  // declared first, so destroyed after the windows
  AppContext context;
  OriginConfig origins;
  std::mutex access_lock;
  std::string key;
  std::string bridge_script;  // the bridge, top frame only
  std::string page_script;    // every plugin's page script, for every frame
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::string, Plugin*, std::less<>> families;
  InvokeHandler invoke_handler;
  std::vector<WindowEventHandler> window_handlers;
  SetupHook setup;
  RunEventHandler run_handler;
  StateStore states;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;
  std::uint64_t next_window_id = 1;
  std::vector<std::shared_ptr<NativeWindow>> graveyard;  // main thread only

  std::mutex listeners_mutex;
  std::vector<ListenerEntry> listeners;
  std::uint64_t next_listener_id = 1;

  // Held while a window's trusted port changes, so that none is set after the backend ended.
  std::mutex trust_mutex;
  std::atomic<bool> backend_ended{false};
  bool origin_trusted(const WindowEntry& e, const web::Url& url) const;

  std::atomic<bool> loop_ended{false};
  std::atomic<bool> failed{false};  // a fatal error reached the main thread
  bool exit_started = false;        // main thread only
  std::mutex waits_mutex;
  std::vector<std::weak_ptr<WaitSlot>> waits;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  Window window_handle(const WindowEntry& e) { return Window(handle(), e.label, e.id); }

  // Main thread plumbing.
  bool post(std::function<void()> fn);
  // Runs `fn`; an exception from it fails the application instead of unwinding further.
  template <class F>
  void guarded(F&& fn) {
    if (failed) return;
    try {
      fn();
    } catch (const std::exception& e) {
      fail(e);
    } catch (...) {
      fail(std::runtime_error("an unknown exception"));
    }
  }
  void fail(const std::exception& e);
  bool run_and_wait(std::function<void()> body);
  void end_loop();

  // Windows.
  std::shared_ptr<WindowEntry> entry(std::uint64_t id) const;
  std::shared_ptr<WindowEntry> entry(std::string_view label) const;
  base::Expected<Window> create_window_main(WindowBuilder builder);
  // What the native window of window `id` tells the core.
  NativeWindowEvents window_events(std::uint64_t id);
  bool on_close_requested(std::uint64_t id);
  void on_destroyed(std::uint64_t id);
  void on_page_load(std::uint64_t id, PageLoadEvent event, const std::string& url);
  void on_script_dialog(std::uint64_t id, ScriptDialogKind kind, std::string message, const std::string& page_url,
                        std::function<void(bool)> done);
  void dispatch_window_event(const Window& w, const WindowEvent& e);

  // Run events.
  void on_ready();
  void dispatch_run_event(const RunEvent& e);
  void request_exit(std::optional<int> code);

  // Page calls.
  void on_call(std::uint64_t window_id, BridgeCall call, const std::string& page_url,
               std::function<void(std::string)> reply);
  // The access table's decision on `command` for the window's page at `page_url`.
  Admission admit_page(WindowEntry& e, std::string_view command, const std::string& page_url);
  void dispatch_call(const Invoke& call);

  // Events.
  base::Expected<void> emit(std::optional<std::string> target, std::string_view event, const nlohmann::json& payload);
  // The payload already serialised as compact JSON. With `window_id`, only listeners of that
  // window's pages get it, whatever their target.
  base::Expected<void> emit_text(std::optional<std::string> target, std::string_view event, std::string text,
                                 std::optional<std::uint64_t> window_id = std::nullopt);
  base::Expected<std::uint64_t> add_listener(std::uint64_t window_id, std::string event,
                                             std::optional<std::string> target, std::int64_t handler, std::string page);
  void remove_listener(std::uint64_t window_id, std::uint64_t listener_id);
};

// The shell's own command families (shell_commands.cpp). False when `family|command` is not
// one this shell carries out; otherwise the call has been answered.
bool is_shell_family(std::string_view family);
bool run_shell_command(AppInner& app, std::string_view family, std::string_view command, const Invoke& call);

}  // namespace dornix::shell
