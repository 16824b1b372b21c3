#pragma once
// The GLib main loop as the shell's event loop, with a task queue that any thread may post to.
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace dornix::shell::gtk {

class MainLoop : public std::enable_shared_from_this<MainLoop> {
 public:
  MainLoop();  // the creating thread is the main thread until run() says otherwise
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs the default main context on the calling thread until quit(); `on_ready` runs first.
  int run(std::function<void()> on_ready);
  void quit(int exit_code);  // any thread
  // Any thread. Tasks run on the main thread in the order posted; false once the loop has
  // ended (the task is dropped).
  bool post(std::function<void()> task);
  // How many tasks were posted so far: a change tells that something was posted meanwhile.
  std::uint64_t posted() const { return posted_.load(std::memory_order_relaxed); }
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
  bool ended() const;

 private:
  using Task = std::function<void()>;
  static gboolean dispatch(gpointer data);
  static gboolean quit_in_loop(gpointer data);
  void schedule_locked();  // mutex_ held

  mutable std::mutex mutex_;
  std::deque<Task> queue_;
  guint source_ = 0;  // pending dispatch source, 0 when none
  bool running_ = false;
  bool ended_ = false;
  std::atomic<std::thread::id> main_thread_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<std::uint64_t> posted_{0};
  GMainLoop* loop_ = nullptr;
};

}  // namespace dornix::shell::gtk
