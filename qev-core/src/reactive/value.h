// Values held by reactive nodes: shared, reference-counted and type-erased, each reporting
// the identity of its type. Small plain values are held in place, so writing one to a signal
// allocates nothing; anything else lives in one shared block.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qev_core::reactive {

// The identity of a value type: equal for equal types, distinct for distinct ones.
class TypeId {
 public:
  constexpr TypeId() = default;
  template <class T>
  static constexpr TypeId of();
  constexpr bool operator==(const TypeId&) const = default;
  constexpr explicit operator bool() const { return tag_ != nullptr; }

 private:
  constexpr explicit TypeId(const void* tag) : tag_(tag) {}
  const void* tag_ = nullptr;
};

namespace detail {
template <class T>
inline constexpr char type_tag = 0;
}

template <class T>
constexpr TypeId TypeId::of() {
  return TypeId(&detail::type_tag<std::remove_cvref_t<T>>);
}

template <class T>
constexpr TypeId type_id() {
  return TypeId::of<T>();
}

// A type that must live in a shared block even when small (its identity matters: cells).
template <class T>
concept SharedStorage = requires { T::kSharedStorage; };

template <class T>
inline constexpr bool kHeldInPlace = std::is_trivially_copyable_v<T> && sizeof(T) <= 16 &&
                                     alignof(T) <= 8 && !SharedStorage<T>;

class Value {
 public:
  Value() = default;  // absent
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // A moved-from value is absent.
  Value(Value&& o) noexcept : type_(o.type_), shared_(std::move(o.shared_)) {
    std::memcpy(inline_, o.inline_, sizeof(inline_));
    o.type_ = TypeId();
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value old(std::move(*this));  // released last, after this holds the new value
      type_ = o.type_;
      std::memcpy(inline_, o.inline_, sizeof(inline_));
      shared_ = std::move(o.shared_);
      o.type_ = TypeId();
    }
    return *this;
  }

  template <class T, class... Args>
  static Value make(Args&&... args) {
    using U = std::remove_cvref_t<T>;
    Value v;
    v.type_ = type_id<U>();
    if constexpr (kHeldInPlace<U>) {
      U tmp(std::forward<Args>(args)...);
      std::memcpy(v.inline_, &tmp, sizeof(U));
    } else {
      v.shared_ = std::make_shared<U>(std::forward<Args>(args)...);
    }
    return v;
  }
  template <class T>
  static Value of(T&& value) {
    return make<std::remove_cvref_t<T>>(std::forward<T>(value));
  }

  bool has_value() const { return static_cast<bool>(type_); }
  explicit operator bool() const { return has_value(); }
  TypeId type() const { return type_; }
  template <class T>
  bool is() const {
    return type_ == type_id<T>();
  }

  // The value as T, or nullptr when absent or of another type.
  template <class T>
  const T* get() const {
    if (!is<T>()) return nullptr;
    return ptr<T>();
  }
  // Write access, for shared contents that change in place (cells).
  template <class T>
  T* get_mut() const {
    if (!is<T>()) return nullptr;
    return const_cast<T*>(ptr<T>());
  }

  // Same shared block (or both absent; in-place values: same type and bytes).
  bool same_block(const Value& other) const {
    if (type_ != other.type_) return false;
    if (!type_) return true;
    if (shared_ || other.shared_) return shared_ == other.shared_;
    return std::memcmp(inline_, other.inline_, sizeof(inline_)) == 0;
  }
  // Holders of the shared block; 1 for a value held in place.
  long use_count() const { return shared_ ? shared_.use_count() : (type_ ? 1 : 0); }

  // Takes the T out, leaving this absent: moved when this is the only holder, else copied.
  template <class T>
  T take() {
    T* p = const_cast<T*>(ptr<T>());
    if (!shared_ || shared_.use_count() == 1) {
      T out(std::move(*p));
      reset();
      return out;
    }
    T out(*p);
    reset();
    return out;
  }

  void reset() {
    type_ = TypeId();
    std::memset(inline_, 0, sizeof(inline_));
    shared_.reset();
  }

 private:
  template <class T>
  const T* ptr() const {
    if constexpr (kHeldInPlace<T>)
      return std::launder(reinterpret_cast<const T*>(inline_));
    else
      return static_cast<const T*>(shared_.get());
  }

  TypeId type_;
  alignas(8) unsigned char inline_[16] = {};
  std::shared_ptr<void> shared_;
};

// A mutable cell inside a shared block: a borrow flag (0 free, -1 written by one holder)
// and its content. Signals hold cells for component state that changes in place.
template <class T>
struct Cell {
  static constexpr bool kSharedStorage = true;
  explicit Cell(T v) : content(std::move(v)) {}
  std::int64_t borrow = 0;
  T content;
};

}  // namespace qev_core::reactive
