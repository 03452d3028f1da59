// The one channel between threads: unbounded, multi-producer, single consumer, FIFO.
// A send after the receiver is gone hands the message back to the sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace winlayer {

enum class RecvError { Timeout, Disconnected };

namespace detail {
// Shared through shared_ptr by every Sender and the Receiver. All fields are guarded by m, and cv
// wakes the receiver on each push and when the sender count reaches zero.
template <class T>
struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  // The number of live Sender handles. Once it is zero, a waiting receive returns empty after the
  // queue is drained.
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  // A copy is one more sender, so the count rises. A move takes over the existing count and leaves
  // the source empty, so its destructor drops nothing.
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  // The argument is copied or moved in, then swapped. Its destructor then drops the state this
  // Sender held before.
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // Empty optional on success; the message itself when the receiver has gone.
  std::optional<T> send(T msg) const {
    if (!s_) return std::optional<T>(std::move(msg));
    {
      std::lock_guard lk(s_->m);
      if (!s_->receiver_alive) return std::optional<T>(std::move(msg));
      s_->queue.push_back(std::move(msg));
    }
    // The notify happens after the lock is released.
    s_->cv.notify_one();
    return std::nullopt;
  }

  bool connected() const {
    if (!s_) return false;
    std::lock_guard lk(s_->m);
    return s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->m);
      last = --s_->senders == 0;
    }
    // The last sender wakes every waiter, so a blocked recv or recv_until sees senders == 0 and
    // returns.
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  // The old channel is closed first, so its senders start getting their messages back.
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a message arrives; empty when every sender is gone and the queue is drained.
  std::optional<T> recv() {
    // s_ is used without a check, so the Receiver must come from channel() and not have been moved
    // from.
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop(lk);
  }

  template <class Clock, class Dur>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> deadline, RecvError* why = nullptr) {
    std::unique_lock lk(s_->m);
    // This returns false only when the deadline passes with nothing ready. A queued message is
    // still delivered after every sender is gone, because pop runs before Disconnected is
    // reported.
    bool ready = s_->cv.wait_until(lk, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) {
      if (why) *why = RecvError::Timeout;
      return std::nullopt;
    }
    auto v = pop(lk);
    if (!v && why) *why = RecvError::Disconnected;
    return v;
  }

  std::optional<T> try_recv(RecvError* why = nullptr) {
    std::unique_lock lk(s_->m);
    auto v = pop(lk);
    // Timeout here means empty for now while senders remain; it does not mean any wait happened.
    if (!v && why) *why = s_->senders == 0 ? RecvError::Disconnected : RecvError::Timeout;
    return v;
  }

  std::size_t pending() const {
    std::lock_guard lk(s_->m);
    return s_->queue.size();
  }

  // Marks the receiver gone: later sends hand their messages back. Queued ones are dropped.
  void close() {
    if (!s_) return;
    // Queued messages are moved into a local deque so they are destroyed after the lock is
    // released.
    std::deque<T> drop;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      drop.swap(s_->queue);
    }
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  // Sender's private constructor counts itself, so the channel starts with senders == 1.
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace winlayer
