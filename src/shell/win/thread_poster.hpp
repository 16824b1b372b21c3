#pragma once
// Runs closures on one thread, the one that made the poster, through a message-only window that
// thread's message loop serves. The services' own threads (the keyboard hook, dialogs) hand
// their results to the main thread this way.
#include <functional>
#include <memory>

namespace dornix::shell::win {

class ThreadPoster {
 public:
  // On the thread the closures are to run on; null when the system refuses the window.
  static std::unique_ptr<ThreadPoster> create();
  ~ThreadPoster();  // on the same thread; closures not yet run are dropped unrun
  ThreadPoster(const ThreadPoster&) = delete;
  ThreadPoster& operator=(const ThreadPoster&) = delete;

  // Any thread. False once the poster is gone (the closure is dropped then, unrun).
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
