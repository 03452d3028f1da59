// Result<T, E>: the value of an ordinary failure, passed upward to the caller.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace winlayer {

// Carries a failure into a Result: err(x) wraps any value, and Result<T, E> takes it whenever E
// can be built from it, so err(ENOENT) becomes a Result<Child, int>. A Result holds the value at
// variant index 0 or the error at index 1, while the void form keeps a flag and a default-built
// error. Accessors assert which side they read, so callers test ok() or the bool conversion first.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function can return a bare T, and the index keeps the two sides apart even when
  // T and E are one type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    // The fallback is converted to T only on failure; on success the stored value is copied out,
    // not moved.
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // A default-built Result<void, E> is a success, so `return {};` reports one.
  Result() = default;
  Result(Unit) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : failed_(true), e_(std::move(e.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return e_; }
  const E& error() const& { assert(!ok()); return e_; }
  E&& error() && { assert(!ok()); return std::move(e_); }

 private:
  bool failed_ = false;
  E e_{};
};

}  // namespace winlayer
