#pragma once
// A mutex with a broken mark: a holder that unwinds while holding it marks it broken for the
// rest of the run, and every later holder is told so and skips its action.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace dornix::base {

template <class T>
class BrokenMutex;

// The guard of a held lock. Dropped during stack unwinding, it marks the lock broken.
template <class T>
class LockGuard {
 public:
  LockGuard(LockGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() {
    if (!owner_) return;
    if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    owner_->mutex_.unlock();
  }
  T& operator*() { return owner_->value_; }
  T* operator->() { return &owner_->value_; }

 private:
  friend class BrokenMutex<T>;
  explicit LockGuard(BrokenMutex<T>* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
  BrokenMutex<T>* owner_;
  int exceptions_;
};

template <class T>
class BrokenMutex {
 public:
  BrokenMutex() = default;
  explicit BrokenMutex(T value) : value_(std::move(value)) {}

  // The guard, or nothing when the lock is broken (the lock is released again at once).
  std::optional<LockGuard<T>> lock() {
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return LockGuard<T>(this);
  }
  bool is_broken() {
    std::lock_guard g(mutex_);
    return broken_;
  }
  // For tests and for code that must mark the lock broken without unwinding.
  void mark_broken() {
    std::lock_guard g(mutex_);
    broken_ = true;
  }

 private:
  friend class LockGuard<T>;
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace dornix::base
