#pragma once
// A notification service for tests: records what it is asked to show and close, answers at
// once (or with a set error), and reports clicks and ends when the test says the user acted.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/handle.hpp"
#include "shell/services/notifications.hpp"

namespace dornix::shell {

class FakeNotificationService final : public NotificationService {
 public:
  void set_available(bool on) {
    std::lock_guard guard(mutex_);
    available_ = on;
  }
  // show() and close() fail with this text from now on; none: they succeed.
  void fail_with(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    error_ = std::move(error);
  }
  std::vector<NotificationRequest> shown() const {
    std::lock_guard guard(mutex_);
    return shown_;
  }
  // The desktop ids of the shown ones, in the order shown (the first is kFirstId).
  static constexpr std::uint64_t kFirstId = 501;
  std::vector<std::uint64_t> closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
  }

  // The user clicked, or the notification ended: delivered on the main thread, waited for.
  bool click(const AppHandle& app, std::uint64_t desktop_id) {
    return app.run_on_main_and_wait([this, desktop_id] {
      if (sink_.clicked) sink_.clicked(desktop_id);
    });
  }
  bool end(const AppHandle& app, std::uint64_t desktop_id, NotificationEnd end) {
    return app.run_on_main_and_wait([this, desktop_id, end] {
      if (sink_.ended) sink_.ended(desktop_id, end);
    });
  }

  void set_sink(NotificationSink sink) override { sink_ = std::move(sink); }
  void available(std::function<void(bool)> done) override {
    bool on;
    {
      std::lock_guard guard(mutex_);
      on = available_;
    }
    done(on);
  }
  void show(NotificationRequest request, std::function<void(base::Expected<std::uint64_t>)> done) override {
    std::optional<std::string> error;
    std::uint64_t id = 0;
    {
      std::lock_guard guard(mutex_);
      error = error_;
      if (!error) {
        shown_.push_back(std::move(request));
        id = kFirstId + shown_.size() - 1;
      }
    }
    if (error) return done(base::Error{*error});
    done(id);
  }
  void close(std::uint64_t id, std::function<void(base::Expected<void>)> done) override {
    std::optional<std::string> error;
    {
      std::lock_guard guard(mutex_);
      error = error_;
      if (!error) closed_.push_back(id);
    }
    if (error) return done(base::Error{*error});
    done({});
  }

 private:
  mutable std::mutex mutex_;
  bool available_ = true;
  std::optional<std::string> error_;
  std::vector<NotificationRequest> shown_;
  std::vector<std::uint64_t> closed_;
  NotificationSink sink_;  // main thread only
};

}  // namespace dornix::shell
