/*
 * Holds either a value or an error, so that a function can return failure as an ordinary value.
 * err() wraps an error in Err, which converts implicitly into a Result, while a plain value
 * converts directly. Callers test ok() before reading either side; the void form stores only an
 * optional error.
 */
#pragma once
// A small value-or-error type. Errors are values across every subsystem: no
// exceptions for control flow.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrix {

template <class E>
struct Err {
  E error;
};

// Decaying lets literals through: err("no") makes an Err<const char*>, which a Result with a
// std::string error then converts.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Excluding Result itself leaves copies and moves to their own constructors.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT implicit
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT implicit

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Precondition: ok(). The assert vanishes under NDEBUG, and dereferencing the null from get_if
  // is then undefined.
  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  // Moves the value out of an expiring Result, which allows move-only types.
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Copies the held value; the fallback argument is evaluated even when unused.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Accessed by index, not type, so T and E may be the same type.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-constructed Result means success, so `return {};` suffices.
  Result() = default;
  template <class G>
  Result(Err<G> e) : error_(std::in_place, std::move(e.error)) {}  // NOLINT implicit

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;  // E need not be default-constructible
};

}  // namespace tavrix
