#pragma once
// Runs closures on one thread, the one that made or started the poster, through a message-only
// window that thread's message loop serves. The services' own threads (the keyboard hook,
// dialogs) hand their results to the main thread this way, and the window system's tasks go
// the same way.
#include <functional>
#include <memory>

namespace dornix::shell::win {

class ThreadPoster {
 public:
  // On the thread the closures are to run on; null when the system refuses the window.
  static std::unique_ptr<ThreadPoster> create();
  // Any thread: closures posted to it wait, unrun, until start().
  static std::unique_ptr<ThreadPoster> create_unstarted();
  // On the thread the closures are to run on, once: makes the window there and runs what
  // waits. False when the system refuses the window: the poster is closed then.
  bool start();
  // On its thread: the closures not yet run are dropped unrun, and post() is false from then on.
  void close();
  ~ThreadPoster();  // on its thread; closes it
  ThreadPoster(const ThreadPoster&) = delete;
  ThreadPoster& operator=(const ThreadPoster&) = delete;

  // Any thread. False once the poster is closed, or when the system takes no message for its
  // thread (its queue is full) and no closure is running there to take this one after it: the
  // closure is dropped then, unrun. Otherwise it runs, in the order posted.
  bool post(std::function<void()> task) const;

  struct State;

 private:
  explicit ThreadPoster(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

 public:
  // What other threads keep: posting through it stays safe after the poster is gone.
  class Sender {
   public:
    bool post(std::function<void()> task) const;

   private:
    friend class ThreadPoster;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Sender sender() const { return Sender(state_); }
};

}  // namespace dornix::shell::win
