// Equality of node values, one rule per value family. A write or a recomputation reaches
// the readers only when the value changed by its type's rule.
//
// The rule of a type is `ValueEq<T>::eq`. It is `operator==` unless a family below says
// otherwise, so records get theirs from a defaulted `operator==` and floats compare the IEEE
// way (a NaN is unequal to itself, +0 equals -0). Containers compare their elements by the
// elements' own rules.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qev-core/src/reactive/value.h"

namespace qev_core::reactive {

template <class T>
struct ValueEq {
  static bool eq(const T& a, const T& b) { return a == b; }
};

template <class T>
bool value_eq(const T& a, const T& b) {
  return ValueEq<T>::eq(a, b);
}

template <class T>
struct ValueEq<std::optional<T>> {
  static bool eq(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || value_eq(*a, *b);
  }
};

template <class T, class A>
struct ValueEq<std::vector<T, A>> {
  static bool eq(const std::vector<T, A>& a, const std::vector<T, A>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!value_eq(a[i], b[i])) return false;
    return true;
  }
};

template <class A, class B>
struct ValueEq<std::pair<A, B>> {
  static bool eq(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    return value_eq(a.first, b.first) && value_eq(a.second, b.second);
  }
};

template <class... Ts>
struct ValueEq<std::variant<Ts...>> {
  static bool eq(const std::variant<Ts...>& a, const std::variant<Ts...>& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) {
          using X = std::remove_cvref_t<decltype(x)>;
          return value_eq(x, *std::get_if<X>(&b));
        },
        a);
  }
};

// Shared records and shared lists compare by content (both absent: equal).
template <class T>
struct ValueEq<std::shared_ptr<T>> {
  static bool eq(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    if (!a || !b) return !a && !b;
    return value_eq<std::remove_const_t<T>>(*a, *b);
  }
};

// A shared value compared by identity only: equal exactly when it is the same allocation.
template <class T>
struct ByIdentity {
  std::shared_ptr<T> ptr;
  bool operator==(const ByIdentity& o) const { return ptr == o.ptr; }
};

// A shared value that is equal to itself without a look inside (the same allocation), and
// otherwise compares by content.
template <class T>
struct SameOrEqual {
  std::shared_ptr<T> ptr;
  bool operator==(const SameOrEqual& o) const {
    if (ptr == o.ptr) return true;
    return ValueEq<std::shared_ptr<T>>::eq(ptr, o.ptr);
  }
};

// Bitwise comparison of floats, for the families that compare channels by their bits
// (colours): a NaN equals the same NaN, +0 differs from -0.
inline bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The equality function of equality mode Function for values of type T. Values of other
// types follow the mismatch rule: neither of type T is equal, exactly one is not.
template <class T>
bool typed_value_eq(const Value& previous, const Value& next) {
  const T* a = previous.get<T>();
  const T* b = next.get<T>();
  if (!a || !b) return !a && !b;
  return value_eq(*a, *b);
}

}  // namespace qev_core::reactive
