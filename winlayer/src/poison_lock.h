// Locks that become unusable ("broken") when a holder's guard is left by an exception: the
// data they protect may be half-changed, so later holders are told instead of trusting it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace winlayer {

template <class Mutex>
class PoisonLockBase {
 public:
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  void mark_broken() { broken_.store(true, std::memory_order_release); }

 protected:
  mutable Mutex mutex_;
  std::atomic<bool> broken_{false};
};

// Held exclusively; the lock breaks when an exception leaves the guard's scope.
template <class Owner>
class [[nodiscard]] PoisonGuard {
 public:
  explicit PoisonGuard(Owner& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
    owner_.lock_raw();
  }
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) owner_.mark_broken();
    owner_.unlock_raw();
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  // Whether the lock was already broken when it was taken (or broke since).
  bool broken() const { return owner_.broken(); }

 private:
  Owner& owner_;
  int exceptions_;
};

class PoisonMutex : public PoisonLockBase<std::mutex> {
 public:
  PoisonGuard<PoisonMutex> lock() { return PoisonGuard<PoisonMutex>(*this); }
  void lock_raw() { mutex_.lock(); }
  void unlock_raw() { mutex_.unlock(); }
};

class PoisonSharedMutex : public PoisonLockBase<std::shared_mutex> {
 public:
  // Exclusive holder: its failure breaks the lock.
  PoisonGuard<PoisonSharedMutex> lock() { return PoisonGuard<PoisonSharedMutex>(*this); }
  // Readers change nothing, so their failures leave the lock intact.
  std::shared_lock<std::shared_mutex> lock_shared() const { return std::shared_lock<std::shared_mutex>(mutex_); }
  void lock_raw() { mutex_.lock(); }
  void unlock_raw() { mutex_.unlock(); }
};

}  // namespace winlayer
