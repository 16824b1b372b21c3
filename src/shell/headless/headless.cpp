/*
 * Simulates a window system in memory: each window is a record of plain data, and run() drains a
 * task queue in place of a native event loop. Other threads post tasks, which run in order on the
 * thread that called run(), where the window methods must also be called. One mutex guards the
 * records and the queue, and the window event callbacks run with it released because they may call
 * back in. Test pages post a message as a task, hand it to the window's callback and return a
 * future for the reply. Once the loop ends, queued tasks are dropped unrun, which breaks the
 * promises they hold and so wakes their waiters.
 */
#include "shell/headless/headless.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/core/main_thread.hpp"

namespace dornix::shell {

namespace {

// Rounds to the nearest pixel, halves upwards: 30 at scale 1.25 is 37.5 and gives 38. Zero and
// negative values give 0, because converting a negative double to an unsigned type is undefined.
std::uint32_t to_pixels(double logical, double scale) {
  const double v = std::round(logical * scale);
  return v <= 0 ? 0u : static_cast<std::uint32_t>(v);
}

// The work area is 40 pixels shorter than the screen, so tests can tell the two apart. Also stands
// in when a window is created while the monitor list is empty.
Monitor default_monitor() {
  Monitor m;
  m.name = "headless-0";
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_area = {{0, 0}, {1920, 1040}};
  m.scale_factor = 1.0;
  return m;
}

// The right and bottom edges are excluded: a monitor at x 0 with width 1920 holds 0 to 1919, so
// 1920 belongs to its right neighbour. The sums are 64-bit so that position plus size cannot
// overflow.
bool contains(const Monitor& m, std::int64_t x, std::int64_t y) {
  return x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
         y < m.position.y + static_cast<std::int64_t>(m.size.height);
}

}  // namespace

// Shared by the window object, the list in Impl and queued tasks. It stays in the list after the
// window is destroyed, so tests can still inspect the final state.
struct HeadlessRecord {
  HeadlessWindowState state;  // guarded by Impl::mutex
  NativeWindowEvents events;  // set once at creation, then only read
};

// Held through shared_ptr by the window objects, test pages and queued tasks, so it can outlive
// the HeadlessWindowSystem that made it.
struct HeadlessWindowSystem::Impl : std::enable_shared_from_this<HeadlessWindowSystem::Impl> {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  // running holds from the start of run() until its loop has ended; ended makes post() refuse
  // tasks; quit_asked, once set, is not cleared.
  bool running = false, ended = false, quit_asked = false;
  int exit_code = 0;
  std::thread::id main_thread;

  // The transparent comparator lets fetch() look up a string_view without building a string.
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  std::vector<Monitor> monitors{default_monitor()};
  // An index into monitors that may be out of range; primary_monitor() then uses the first one.
  std::size_t primary = 0;
  std::optional<PhysicalPosition> cursor;
  bool wayland = false;
  bool refuse = false;
  std::vector<std::shared_ptr<HeadlessRecord>> records;  // every window ever made, in order
  std::uint64_t next_serial = 1;
  // Atomic because a reply may come on another thread and is counted without the mutex.
  std::atomic<std::size_t> duplicates{0};

  // False before run() and after its loop ends, even on the same thread. It takes the mutex, so
  // calling it with the lock held would deadlock; that is why the window methods check the thread
  // before they lock.
  bool on_main_thread() const {
    std::lock_guard g(mutex);
    return running && main_thread == std::this_thread::get_id();
  }

  // Tasks posted before run() wait in the queue for the loop. True means queued, not executed: a
  // task accepted after quit() but before the loop has ended is dropped unrun.
  bool post(std::function<void()> task) {
    {
      std::lock_guard g(mutex);
      if (ended) return false;
      queue.push_back(std::move(task));
    }
    cv.notify_all();
    return true;
  }

  // Under the lock.
  std::shared_ptr<HeadlessRecord> live(std::string_view label) const {
    // Searches from the newest record, as a label can be used again after its window was destroyed
    // and the old record remains in the list.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if ((*it)->state.label == label && !(*it)->state.destroyed) return *it;
    return nullptr;
  }
  // Unlike live(), this also finds destroyed windows, so the last state under a label stays
  // readable.
  std::shared_ptr<HeadlessRecord> latest(std::string_view label) const {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if ((*it)->state.label == label) return *it;
    return nullptr;
  }
  std::optional<Monitor> primary_monitor() const {
    if (monitors.empty()) return std::nullopt;
    return monitors[primary < monitors.size() ? primary : 0];
  }

  // Under the lock, in the same hold that made the window or changed its URL: whoever sees
  // the change and then posts a task finds the page's load queued before it. The caller
  // notifies once it has let go of the lock.
  void page_load_locked(const std::shared_ptr<HeadlessRecord>& r, const std::string& url) {
    if (ended) return;
    // The tasks own the Impl while the Impl owns the queue. This cycle is broken when a task is
    // run, or when run() or the destructor empties the queue.
    auto self = shared_from_this();
    for (auto event : {PageLoadEvent::Started, PageLoadEvent::Finished}) {
      // Two separate tasks, each checking for destruction, so a window destroyed between them
      // reports Started without Finished. The URL is copied, so a later navigation does not change
      // what this load reports.
      queue.push_back([self, r, url, event] {
        {
          std::lock_guard g(self->mutex);
          if (r->state.destroyed) return;
        }
        if (r->events.on_page_load) r->events.on_page_load(event, url);
      });
    }
  }

  // Destroys the window once; the core is told after the data changed.
  void destroy(const std::shared_ptr<HeadlessRecord>& r) {
    {
      std::lock_guard g(mutex);
      // The flag is tested and set in one hold of the lock, so on_destroyed fires at most once
      // however often this is called.
      if (r->state.destroyed) return;
      r->state.destroyed = true;
      r->state.visible = false;
      r->state.focused = false;
    }
    if (r->events.on_destroyed) r->events.on_destroyed();
  }

  void close(const std::shared_ptr<HeadlessRecord>& r) {
    {
      std::lock_guard g(mutex);
      if (r->state.destroyed) return;
    }
    // True from the handler keeps the window open; without a handler it is destroyed. The handler
    // runs unlocked and may destroy the window itself, in which case destroy() below returns
    // early.
    const bool keep = r->events.on_close_requested ? r->events.on_close_requested() : false;
    if (!keep) destroy(r);
  }
};

// ---------------------------------------------------------------------------------------
// Native window

namespace {

// A handle on one record. The getters go through read() and the simple setters through change(),
// after checking that they run on the loop's thread.
class HeadlessNativeWindow final : public NativeWindow {
 public:
  HeadlessNativeWindow(std::shared_ptr<HeadlessWindowSystem::Impl> impl, std::shared_ptr<HeadlessRecord> record)
      : impl_(std::move(impl)), r_(std::move(record)) {}

 private:
  // Works on destroyed windows too and gives their last values. The lambdas return by value, so
  // nothing refers to the guarded state once the lock is released.
  template <class F>
  auto read(F f) const -> decltype(f(std::declval<const HeadlessWindowState&>())) {
    std::lock_guard g(impl_->mutex);
    return f(r_->state);
  }
  // Silently does nothing once the window is destroyed. The functor runs under the lock and so
  // must not call anything that takes the mutex again.
  template <class F>
  void change(F f) {
    std::lock_guard g(impl_->mutex);
    if (!r_->state.destroyed) f(r_->state);
  }

 public:
  void navigate(const std::string& url) override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    {
      std::lock_guard g(impl_->mutex);
      if (r_->state.destroyed) return;
      r_->state.url = url;
      r_->state.navigations.push_back(url);
      impl_->page_load_locked(r_, url);
    }
    // page_load_locked() only queues its tasks, so the loop has to be woken here.
    impl_->cv.notify_all();
  }
  std::string current_url() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.url; });
  }
  void deliver_event(std::string delivery) override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    // As the page would run it through its API.
    change([&](HeadlessWindowState& s) { s.scripts.push_back(delivery_script(delivery)); });
  }

  void show() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    change([](HeadlessWindowState& s) { s.visible = true; });
  }
  void hide() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    // A hidden window also loses focus, but no focus event is sent for it.
    change([](HeadlessWindowState& s) {
      s.visible = false;
      s.focused = false;
    });
  }
  void unminimize() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    change([](HeadlessWindowState& s) { s.minimized = false; });
  }
  void set_focus() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    // Collects what changed under the lock and reports it afterwards. If A has focus and B asks
    // for it, A's handler gets false and B's gets true, in order of creation; if B already had it,
    // no event is sent.
    std::vector<std::pair<std::shared_ptr<HeadlessRecord>, bool>> changed;
    {
      std::lock_guard g(impl_->mutex);
      if (r_->state.destroyed) return;
      for (auto& rec : impl_->records) {
        if (rec->state.destroyed) continue;
        const bool now = rec == r_;
        if (rec->state.focused != now) changed.emplace_back(rec, now);
        rec->state.focused = now;
      }
    }
    for (auto& [rec, focused] : changed)
      if (rec->events.on_focus_changed) rec->events.on_focus_changed(focused);
  }
  void set_position(PhysicalPosition position) override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    change([&](HeadlessWindowState& s) { s.outer_position = position; });
    // Sent after change() has released the lock, so the handler can read the new position. It also
    // fires when the position is the same as before.
    if (r_->events.on_moved) r_->events.on_moved();
  }
  void set_size(PhysicalSize size) override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    change([&](HeadlessWindowState& s) { s.inner_size = size; });
    if (r_->events.on_resized) r_->events.on_resized();
  }
  void set_ignore_cursor_events(bool ignore) override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    change([&](HeadlessWindowState& s) { s.ignore_cursor_events = ignore; });
  }
  void start_dragging() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    change([](HeadlessWindowState& s) { ++s.drag_count; });
  }
  void toggle_maximize() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    change([](HeadlessWindowState& s) { s.maximized = !s.maximized; });
  }
  void close() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    impl_->close(r_);
  }
  void destroy() override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    impl_->destroy(r_);
  }

  bool is_visible() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.visible; });
  }
  bool is_minimized() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.minimized; });
  }
  bool is_maximized() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.maximized; });
  }
  bool is_focused() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.focused; });
  }
  bool is_fullscreen() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.fullscreen; });
  }
  bool is_decorated() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.decorated; });
  }
  bool is_resizable() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.resizable; });
  }
  bool is_always_on_top() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.always_on_top; });
  }
  std::string title() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.title; });
  }
  PhysicalPosition inner_position() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) {
      // The content starts below the title bar: an outer position of 100, 50 with a 30 pixel bar
      // gives 100, 80.
      return PhysicalPosition{s.outer_position.x, s.outer_position.y + static_cast<std::int32_t>(s.title_bar)};
    });
  }
  PhysicalPosition outer_position() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.outer_position; });
  }
  PhysicalSize inner_size() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.inner_size; });
  }
  PhysicalSize outer_size() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) {
      // Only the height grows, by the title bar; there are no side borders. An inner size of 800
      // by 600 with a 30 pixel bar gives 800 by 630.
      return PhysicalSize{s.inner_size.width, s.inner_size.height + s.title_bar};
    });
  }
  double scale_factor() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    return read([](const HeadlessWindowState& s) { return s.scale_factor; });
  }
  std::optional<Monitor> current_monitor() const override {
    DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
    std::lock_guard g(impl_->mutex);
    const auto& s = r_->state;
    // The monitor is the first one that holds the centre of the outer rectangle. A window at 560,
    // 205 with inner size 800 by 600 and a 30 pixel bar has its centre at 960, 520. A centre
    // outside the monitors gives none, even if part of the window is on one.
    const std::int64_t cx = s.outer_position.x + static_cast<std::int64_t>(s.inner_size.width) / 2;
    const std::int64_t cy = s.outer_position.y + static_cast<std::int64_t>(s.inner_size.height + s.title_bar) / 2;
    for (const auto& m : impl_->monitors)
      if (contains(m, cx, cy)) return m;
    return std::nullopt;
  }

 private:
  std::shared_ptr<HeadlessWindowSystem::Impl> impl_;
  std::shared_ptr<HeadlessRecord> r_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// WindowSystem

HeadlessWindowSystem::HeadlessWindowSystem() : impl_(std::make_shared<Impl>()) {}

HeadlessWindowSystem::~HeadlessWindowSystem() {
  // Declared outside the lock's scope so the tasks are destroyed after the mutex is released.
  // Queued tasks hold the Impl, so leaving them in its queue would keep both alive.
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard g(impl_->mutex);
    impl_->ended = true;
    rest.swap(impl_->queue);
  }
}

void HeadlessWindowSystem::register_scheme(const std::string& scheme, SchemeHandler handler) {
  std::lock_guard g(impl_->mutex);
  // Registering a scheme again replaces its handler.
  impl_->schemes[scheme] = std::move(handler);
}

int HeadlessWindowSystem::run(std::function<void()> on_ready) {
  {
    std::lock_guard g(impl_->mutex);
    // Set before on_ready, so that the callback already passes the main thread checks and can
    // create windows.
    impl_->main_thread = std::this_thread::get_id();
    impl_->running = true;
  }
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(impl_->mutex);
      // The predicate also covers tasks posted before the wait began, whose notification would
      // otherwise be missed.
      impl_->cv.wait(lock, [&] { return impl_->quit_asked || !impl_->queue.empty(); });
      // Quitting wins over waiting tasks: those still queued are not run.
      if (impl_->quit_asked) break;
      task = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    // Run without the lock, so a task can post more tasks or use windows.
    task();
  }
  std::deque<std::function<void()>> rest;
  int code;
  {
    std::lock_guard g(impl_->mutex);
    // Set in the same hold that empties the queue, so no task can enter afterwards and wait for a
    // loop that is gone.
    impl_->ended = true;
    impl_->running = false;
    rest.swap(impl_->queue);
    code = impl_->exit_code;
  }
  rest.clear();  // never run: their waiters learn it now
  impl_->cv.notify_all();
  return code;
}

void HeadlessWindowSystem::quit(int exit_code) {
  {
    std::lock_guard g(impl_->mutex);
    // The first call decides the exit code: quit(3) followed by quit(0) makes run() return 3. A
    // quit before run() still lets on_ready run, then ends the loop before its first task.
    if (impl_->quit_asked) return;
    impl_->quit_asked = true;
    impl_->exit_code = exit_code;
  }
  impl_->cv.notify_all();
}

bool HeadlessWindowSystem::post(std::function<void()> task) { return impl_->post(std::move(task)); }

bool HeadlessWindowSystem::is_main_thread() const { return impl_->on_main_thread(); }

base::Expected<std::unique_ptr<NativeWindow>> HeadlessWindowSystem::create_window(NativeWindowConfig config,
                                                                                  NativeWindowEvents events) {
  DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
  auto r = std::make_shared<HeadlessRecord>();
  r->events = std::move(events);
  {
    std::lock_guard g(impl_->mutex);
    // A refused window leaves no record, uses no serial and sends no page load.
    if (impl_->refuse) return window_refused(config.spec.label);
    auto& s = r->state;
    const WindowSpec& spec = config.spec;
    const Monitor primary = impl_->primary_monitor().value_or(default_monitor());
    s.serial = impl_->next_serial++;
    s.label = spec.label;
    s.spec = spec;
    s.start_url = config.start_url;
    s.bridge_script = std::move(config.bridge_script);
    s.bridge_key = std::move(config.bridge_key);
    s.page_script = std::move(config.page_script);
    s.has_icon = config.icon_rgba.has_value();
    s.url = config.start_url;
    s.title = spec.title;
    s.scale_factor = primary.scale_factor;
    // Sizes in the spec are logical: 800 by 600 at scale 1.5 becomes 1200 by 900 pixels.
    s.inner_size = {to_pixels(spec.width, s.scale_factor), to_pixels(spec.height, s.scale_factor)};
    // The title bar is 30 logical pixels, so 45 at scale 1.5, and 0 for an undecorated window.
    s.title_bar = spec.decorations ? to_pixels(30, s.scale_factor) : 0;
    // Both coordinates are needed; with only one given it is ignored and the window is centred.
    if (spec.x && spec.y) {
      s.outer_position = {static_cast<std::int32_t>(std::lround(*spec.x * s.scale_factor)),
                          static_cast<std::int32_t>(std::lround(*spec.y * s.scale_factor))};
    } else {
      const auto& wa = primary.work_area;
      // Centres the outer rectangle in the work area. For 1920 by 1040 at the origin and an 800 by
      // 600 window with a 30 pixel bar, x is (1920 - 800) / 2 = 560 and y is (1040 - 630) / 2 =
      // 205. The casts to signed keep the difference right for a window larger than the work area:
      // width 2000 gives x = -40.
      s.outer_position = {
          wa.position.x +
              (static_cast<std::int32_t>(wa.size.width) - static_cast<std::int32_t>(s.inner_size.width)) / 2,
          wa.position.y + (static_cast<std::int32_t>(wa.size.height) -
                           static_cast<std::int32_t>(s.inner_size.height + s.title_bar)) /
                              2};
    }
    s.visible = spec.visible;
    s.maximized = spec.maximized;
    s.fullscreen = spec.fullscreen;
    s.decorated = spec.decorations;
    s.resizable = spec.resizable;
    s.always_on_top = spec.always_on_top;
    // A window created hidden does not get focus, even if the spec asks for it. The other windows
    // lose theirs without a focus event, unlike in set_focus().
    if (spec.visible && spec.focus) {
      for (auto& other : impl_->records) other->state.focused = false;
      s.focused = true;
    }
    // Recorded and queued in one hold of the lock, so a test that sees the window and then posts a
    // task runs after its page load.
    impl_->records.push_back(r);
    impl_->page_load_locked(r, s.url);
  }
  impl_->cv.notify_all();
  return std::make_unique<HeadlessNativeWindow>(impl_, r);
}

std::optional<Monitor> HeadlessWindowSystem::primary_monitor() const {
  DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
  std::lock_guard g(impl_->mutex);
  return impl_->primary_monitor();
}

std::vector<Monitor> HeadlessWindowSystem::available_monitors() const {
  DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
  std::lock_guard g(impl_->mutex);
  return impl_->monitors;
}

std::optional<PhysicalPosition> HeadlessWindowSystem::cursor_position() const {
  DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
  std::lock_guard g(impl_->mutex);
  return impl_->cursor;
}

bool HeadlessWindowSystem::is_wayland() const {
  DORNIX_ON_MAIN_THREAD(impl_->on_main_thread());
  std::lock_guard g(impl_->mutex);
  return impl_->wayland;
}

// The index is not checked here but whenever the primary monitor is read. Existing windows keep
// the scale factor they were created with.
void HeadlessWindowSystem::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
  std::lock_guard g(impl_->mutex);
  impl_->monitors = std::move(monitors);
  impl_->primary = primary;
}

void HeadlessWindowSystem::set_cursor_position(std::optional<PhysicalPosition> position) {
  std::lock_guard g(impl_->mutex);
  impl_->cursor = position;
}

void HeadlessWindowSystem::set_wayland(bool on) {
  std::lock_guard g(impl_->mutex);
  impl_->wayland = on;
}

void HeadlessWindowSystem::refuse_windows(bool on) {
  std::lock_guard g(impl_->mutex);
  impl_->refuse = on;
}

// Gives a copy, a snapshot that later changes do not touch; none once the window is destroyed,
// where last_window() still answers.
std::optional<HeadlessWindowState> HeadlessWindowSystem::window(std::string_view label) const {
  std::lock_guard g(impl_->mutex);
  auto r = impl_->live(label);
  if (!r) return std::nullopt;
  return r->state;
}

std::optional<HeadlessWindowState> HeadlessWindowSystem::last_window(std::string_view label) const {
  std::lock_guard g(impl_->mutex);
  auto r = impl_->latest(label);
  if (!r) return std::nullopt;
  return r->state;
}

std::vector<std::string> HeadlessWindowSystem::window_labels() const {
  std::lock_guard g(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& r : impl_->records)
    if (!r->state.destroyed) out.push_back(r->state.label);
  // Sorted by label, so the result does not show the order of creation.
  std::sort(out.begin(), out.end());
  return out;
}

bool HeadlessWindowSystem::running() const {
  std::lock_guard g(impl_->mutex);
  return impl_->running;
}

bool HeadlessWindowSystem::ended() const {
  std::lock_guard g(impl_->mutex);
  return impl_->ended;
}

std::size_t HeadlessWindowSystem::duplicate_replies() const { return impl_->duplicates.load(); }

std::optional<SchemeResponse> HeadlessWindowSystem::fetch(std::string_view scheme, std::string_view path) const {
  SchemeHandler handler;
  {
    std::lock_guard g(impl_->mutex);
    auto it = impl_->schemes.find(scheme);
    if (it == impl_->schemes.end()) return std::nullopt;
    // Copied so that it can run without the lock. It runs on the caller's thread, not the loop's.
    handler = it->second;
  }
  return handler(std::string(path));
}

bool HeadlessWindowSystem::modify_window(std::string_view label,
                                         const std::function<void(HeadlessWindowState&)>& change) {
  std::lock_guard g(impl_->mutex);
  auto r = impl_->live(label);
  if (!r) return false;
  // Runs under the lock, so the callback must not call this window system or its windows. Changes
  // made this way send no events.
  change(r->state);
  return true;
}

// True only says the request was queued. The window is looked up when the task runs, and if none
// is live by then nothing happens.
bool HeadlessWindowSystem::user_close(std::string_view label) {
  auto impl = impl_;
  return impl->post([impl, label = std::string(label)] {
    std::shared_ptr<HeadlessRecord> r;
    {
      std::lock_guard g(impl->mutex);
      r = impl->live(label);
    }
    if (r) impl->close(r);
  });
}

bool HeadlessWindowSystem::load_page(std::string_view label, std::string url) {
  auto impl = impl_;
  return impl->post([impl, label = std::string(label), url = std::move(url)] {
    std::shared_ptr<HeadlessRecord> r;
    {
      std::lock_guard g(impl->mutex);
      r = impl->live(label);
      if (!r) return;
      // Changes the URL and queues the load events as navigate() does, but adds nothing to
      // navigations, so tests can tell a page's own load from one the core asked for.
      r->state.url = url;
      impl->page_load_locked(r, url);
    }
    impl->cv.notify_all();
  });
}

// Posts a marker and waits for it: tasks run in order, so those queued earlier have finished when
// it fires. Tasks they post in turn land behind the marker and are not waited for. Called on the
// loop's own thread it would block the marker and time out.
bool HeadlessWindowSystem::wait_idle(std::chrono::milliseconds timeout) const {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!impl_->post([done] { done->set_value(); })) return false;
  return future.wait_for(timeout) == std::future_status::ready && [&] {
    try {
      // A ready future may also mean the loop ended and dropped the marker. Its broken promise
      // makes get() throw, which is reported as false.
      future.get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  }();
}

HeadlessPage HeadlessWindowSystem::page(std::string label) const { return HeadlessPage(impl_, std::move(label)); }

// ---------------------------------------------------------------------------------------
// Test pages

std::optional<std::string> HeadlessPage::key() const {
  std::lock_guard g(impl_->mutex);
  auto r = impl_->latest(label_);
  if (!r) return std::nullopt;
  return r->state.bridge_key;
}

// The message, or (without one) the call alone, as the window system hands it to the core.
std::future<std::string> HeadlessPage::hand_over(std::optional<std::string> message, BridgeCall call) const {
  // Shared because std::function needs a copyable callable and a promise can only be moved. If the
  // loop has ended, the task is dropped and the future reports a broken promise instead of
  // blocking for good.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  auto impl = impl_;
  impl->post([impl, label = label_, message = std::move(message), call = std::move(call), promise]() mutable {
    std::shared_ptr<HeadlessRecord> r;
    std::string url, key;
    {
      std::lock_guard g(impl->mutex);
      r = impl->live(label);
      // Read when the task runs, not when the message was sent, so a navigation made in between
      // counts.
      if (r) url = r->state.url, key = r->state.bridge_key;
    }
    if (!r || !r->events.on_call) return;  // the promise breaks: no reply
    // One shared state per message: the first reply wins, later ones are counted.
    struct Once {
      std::shared_ptr<std::promise<std::string>> promise;
      std::atomic<bool> used{false};
    };
    auto once = std::make_shared<Once>();
    // Moved, so that the reply callback becomes the owner: if the core drops it without answering,
    // the promise breaks and the waiter finds out.
    once->promise = std::move(promise);
    // Weak, so a reply callback the core keeps does not hold the window system alive. A duplicate
    // arriving after it is gone is not counted.
    std::weak_ptr<HeadlessWindowSystem::Impl> weak = impl;
    auto reply = [once, weak](std::string reply) {
      // exchange() returns the old value: the first reply sees false and sets the promise, a
      // second sees true and is only counted. Setting the promise twice would throw.
      if (once->used.exchange(true)) {
        if (auto i = weak.lock()) ++i->duplicates;
        return;
      }
      once->promise->set_value(std::move(reply));
    };
    // The key is checked here, as a window system does, and the core gets the call alone.
    if (message) {
      auto decoded = decode_bridge_message(*message, key);
      // A message that fails to decode is answered at once and does not reach the core. Calls from
      // send_call() carry no message and skip this step.
      if (!decoded) return reply(invalid_message_reply());
      call = std::move(decoded->call);
    }
    r->events.on_call(std::move(call), url, std::move(reply));
  });
  return future;
}

std::future<std::string> HeadlessPage::send(std::string message) const { return hand_over(std::move(message), {}); }

std::future<std::string> HeadlessPage::send_call(BridgeCall call) const {
  return hand_over(std::nullopt, std::move(call));
}

std::future<bool> HeadlessPage::script_dialog(ScriptDialogKind kind, std::string message) const {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto impl = impl_;
  impl->post([impl, label = label_, kind, message = std::move(message), promise]() mutable {
    std::shared_ptr<HeadlessRecord> r;
    std::string url;
    {
      std::lock_guard g(impl->mutex);
      r = impl->live(label);
      if (r) url = r->state.url;
    }
    // With no live window or no handler the promise breaks, so the future throws instead of giving
    // Cancel.
    if (!r || !r->events.on_script_dialog) return;
    // As the window system does: an answer dropped unanswered is Cancel.
    struct Answer {
      std::shared_ptr<std::promise<bool>> promise;
      std::atomic<bool> used{false};
      void give(bool value) {
        if (!used.exchange(true)) promise->set_value(value);
      }
      // Runs when the last copy of the callback is gone. After a real answer the flag is already
      // set and this does nothing.
      ~Answer() { give(false); }
    };
    auto answer = std::make_shared<Answer>();
    answer->promise = std::move(promise);
    r->events.on_script_dialog(kind, std::move(message), url, [answer](bool value) { answer->give(value); });
  });
  return future;
}

// Written as the bridge script writes its messages: the key first.
static std::string bridge_message(const std::string& key, const std::string& command, std::string_view member,
                                  const nlohmann::json& value) {
  // Joined by hand because a json object sorts its members and would put cmd before key. Key k,
  // command ping and an empty object as payload give {"key":"k","id":1,"cmd":"ping","payload":{}}.
  // The id can be fixed, as each message has its own future for the reply.
  std::string m = "{\"key\":" + nlohmann::json(key).dump() + ",\"id\":1,\"cmd\":" + dump_json(nlohmann::json(command));
  m += ",\"";
  m += member;
  m += "\":" + dump_json(value) + "}";
  return m;
}

std::future<std::string> HeadlessPage::invoke(std::string command, nlohmann::json payload) const {
  return send(bridge_message(key().value_or(""), command, "payload", payload));
}

std::future<std::string> HeadlessPage::invoke_bytes(std::string command, std::vector<std::uint8_t> bytes) const {
  // JSON has no byte type, so the bytes travel as base64 text under a member name of their own.
  return send(bridge_message(key().value_or(""), command, "payloadBytes", base64_encode(bytes)));
}

std::optional<nlohmann::json> HeadlessPage::call(std::string command, nlohmann::json payload,
                                                 std::chrono::milliseconds timeout) const {
  auto future = invoke(std::move(command), std::move(payload));
  auto text = wait_for(future, timeout);
  if (!text) return std::nullopt;
  // The last argument turns parse exceptions off; bad text gives a discarded value, which becomes
  // none below.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::uint64_t> HeadlessPage::listen(std::string event, std::int64_t handler,
                                                  std::optional<std::string> target, std::string page) const {
  nlohmann::json args = {{"event", std::move(event)}, {"handler", handler}, {"page", std::move(page)}};
  // Without a target the member is sent as an explicit null, not left out.
  args["target"] = target ? nlohmann::json(*target) : nlohmann::json(nullptr);
  auto reply = call("plugin:event|listen", std::move(args));
  // The ok flag is tested first, so a failed reply ends here. A missing value reads as null and is
  // rejected like a negative number or a string.
  if (!reply || !reply->value("ok", false) || !(*reply)["value"].is_number_unsigned()) return std::nullopt;
  return (*reply)["value"].get<std::uint64_t>();
}

std::vector<std::string> HeadlessPage::scripts() const {
  std::lock_guard g(impl_->mutex);
  // Uses the newest record even if destroyed, so a test can check what a window received before it
  // closed.
  auto r = impl_->latest(label_);
  if (!r) return {};
  return r->state.scripts;
}

std::vector<Delivery> HeadlessPage::deliveries() const {
  std::vector<Delivery> out;
  // Scripts that do not parse as deliveries are skipped, so the result can be shorter than
  // scripts(), with the order kept.
  for (const auto& s : scripts())
    if (auto d = parse_delivery_script(s)) out.push_back(std::move(*d));
  return out;
}

}  // namespace dornix::shell
