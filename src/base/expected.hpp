#pragma once
// A value or an error text: what the shell's fallible operations return.
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dornix::base {

// The error side of an Expected: a text for whoever asked. Hand it on whole with `failure()`, so
// anything it comes to carry beside the text travels with it.
struct Error {
  Error(std::string message = {}) : message(std::move(message)) {}  // NOLINT: `return Error{"..."};`

  std::string message;

  // The error of an Expected that holds a value.
  static const Error& none() {
    static const Error empty;
    return empty;
  }
};

// Thrown by Expected::value() on an error: reading a value that is not there is a bug.
class BadExpectedAccess : public std::logic_error {
 public:
  explicit BadExpectedAccess(const std::string& message) : std::logic_error("no value: " + message) {}
};

template <class T>
class [[nodiscard]] Expected {
 public:
  // Implicit on purpose: `return value;` and `return Error{"..."};` both work.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error>) Expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}              // NOLINT
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error text; empty when there is a value.
  const std::string& error() const { return failure().message; }
  // The whole error, to hand on as it is: `return other.failure();`.
  const Error& failure() const { return has_value() ? Error::none() : std::get<1>(v_); }

 private:
  void check() const {
    if (!has_value()) throw BadExpectedAccess(std::get<1>(v_).message);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) throw BadExpectedAccess(error_->message);
  }
  const std::string& error() const { return failure().message; }
  const Error& failure() const { return error_ ? *error_ : Error::none(); }

 private:
  std::optional<Error> error_;
};

}  // namespace dornix::base
