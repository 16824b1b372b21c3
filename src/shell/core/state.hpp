#pragma once
// Managed state: one shared object per type, registered once and looked up by type from any
// thread for the rest of the application's life.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace dornix::shell {

// The full name of T as the compiler spells it ("dornix::voice::VoiceState"), read from the
// signature of this very function so that no registry of names is needed.
template <class T>
constexpr std::string_view type_name() {
  std::string_view sig = __PRETTY_FUNCTION__;
  // g++: "... type_name() [with T = NAME; std::string_view = ...]"; clang: "... [T = NAME]".
  constexpr std::string_view marker = "T = ";
  const auto start = sig.find(marker);
  if (start == std::string_view::npos) return sig;
  sig.remove_prefix(start + marker.size());
  const auto semi = sig.find("; ");
  const auto end = semi != std::string_view::npos ? semi : sig.rfind(']');
  return end == std::string_view::npos ? sig : sig.substr(0, end);
}

// The store behind AppHandle::manage / state / try_state. Entries are never removed, so a
// reference handed out stays valid while the application lives.
class StateStore {
 public:
  // Makes a T from `args` and keeps it; false (and the new object dropped) when a T is
  // already kept. The object is made outside the store's lock, so its constructor may use
  // the store.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    std::lock_guard guard(mutex_);
    return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  template <class T>
  T* try_get() const {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

// "state() called before manage() for " + the type's full name.
std::string missing_state_message(std::string_view type_name);

}  // namespace dornix::shell
