#pragma once
// Multi-producer single-consumer channel.
//
// Senders are copyable; the channel closes when every Sender is dropped or
// either side calls close(). After close the receiver still gets every queued
// item, then nullopt. A sender waiting for room fails at once when the
// channel closes. Dropping the Receiver closes the channel and drops what is
// queued, so later sends fail. Every operation is thread-safe; waiters resume
// on their own executor. Waits are cancellable (Asio per-operation
// cancellation): a cancelled wait ends its coroutine with
// boost::system::system_error(operation_aborted), as Asio's own operations
// do, and takes nothing from the channel: an item that arrived at the same
// moment stays queued for the next recv.
//
// One consumer: one recv() (or recv_first()) at a time per Receiver; a
// second one while the first waits is a fault (asserted in debug builds).
// Fairness: a recv() or send() that could complete at once still goes back
// to the loop now and then (see detail/waiter.hpp), so a consumer of a
// channel that another thread keeps full never holds the loop: timers,
// Runtime::stop() and the other sessions' coroutines keep running.

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/detail/waiter.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

enum class SendError { closed };
enum class TrySendError { closed, full };

template <class T> class Sender;
template <class T> class Receiver;

namespace detail {

template <class T>
struct ChanState {
  explicit ChanState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool closed = false;
  bool receiver_alive = true;
  NodePtr recv_waiter;
  std::deque<NodePtr> send_waiters;

  // Set by recv_first on a ready channel it passed over, so that this one
  // goes first the next time both are ready.
  bool passed_over = false;

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
  // Caller holds m. A waiting receive still in place means a second
  // consumer, which would silently replace the first.
  void set_recv_waiter(const NodePtr& n) {
    assert((!recv_waiter || recv_waiter->done()) && "a Receiver has one consumer at a time");
    recv_waiter = n;
  }
  // Caller holds m.
  void wake_receiver() {
    if (recv_waiter) std::exchange(recv_waiter, nullptr)->fire();
  }
  void close_locked() {
    closed = true;
    wake_receiver();
    wake_all(send_waiters);
  }
  // What a receive sees right now. Caller holds m.
  enum class Poll { item, ended, empty };
  Poll poll() const {
    if (!queue.empty()) return Poll::item;
    return closed ? Poll::ended : Poll::empty;
  }
  T pop_locked() {
    T v = std::move(queue.front());
    queue.pop_front();
    if (capacity != 0) wake_one(send_waiters);
    return v;
  }
};

template <class A, class B> struct RecvFirst;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room when the channel is bounded and full. Fails when the
  // channel is (or becomes) closed; the value is then dropped.
  Task<Result<void, SendError>> send(T v) {
    auto st = st_;
    assert(st);
    if (detail::budget_spent()) co_await detail::yield_to_loop();
    for (;;) {
      {
        std::lock_guard lk(st->m);
        if (st->closed) co_return err(SendError::closed);
        if (st->has_room()) {
          st->queue.push_back(std::move(v));
          st->wake_receiver();
          co_return Result<void, SendError>{};
        }
      }
      auto w = co_await detail::wait_on(
          [&](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            if (st->closed || st->has_room()) return false;
            st->send_waiters.push_back(n);
            return true;
          },
          [&](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            detail::remove_node(st->send_waiters, n);
          });
      if (w == detail::Wake::late) {
        // The room we were woken for passes on to the next waiting sender.
        std::lock_guard lk(st->m);
        if (!st->closed && st->has_room()) detail::wake_one(st->send_waiters);
      }
      if (w != detail::Wake::woken) detail::throw_cancelled();
    }
  }

  Result<void, TrySendError> try_send(T v) {
    std::lock_guard lk(st_->m);
    if (st_->closed) return err(TrySendError::closed);
    if (!st_->has_room()) return err(TrySendError::full);
    st_->queue.push_back(std::move(v));
    st_->wake_receiver();
    return {};
  }

  void close() {
    std::lock_guard lk(st_->m);
    st_->close_locked();
  }

  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    if (--st_->senders == 0) st_->close_locked();
  }

  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    auto st = st_;
    assert(st);
    if (detail::budget_spent()) co_await detail::yield_to_loop();
    for (;;) {
      {
        std::lock_guard lk(st->m);
        if (!st->queue.empty()) co_return st->pop_locked();
        if (st->closed) co_return std::nullopt;
      }
      auto w = co_await detail::wait_on(
          [&](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            if (st->poll() != detail::ChanState<T>::Poll::empty) return false;
            st->set_recv_waiter(n);
            return true;
          },
          [&](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            if (st->recv_waiter == n) st->recv_waiter.reset();
          });
      if (w != detail::Wake::woken) detail::throw_cancelled();
    }
  }

  // An item if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->m);
    if (st_->queue.empty()) return std::nullopt;
    return st_->pop_locked();
  }

  // Refuses further sends; queued items can still be received.
  void close() {
    std::lock_guard lk(st_->m);
    st_->close_locked();
  }

  // Closed and nothing left to receive.
  bool is_ended() const {
    std::lock_guard lk(st_->m);
    return st_->poll() == detail::ChanState<T>::Poll::ended;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  template <class A, class B>
  friend struct detail::RecvFirst;
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_alive = false;
      st_->close_locked();
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChanState<T>> st_;
};

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<ChanState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}
}  // namespace detail

// Bounded channel; `capacity` >= 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity >= 1);
  return detail::make_channel<T>(capacity < 1 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return detail::make_channel<T>(0);
}

}  // namespace tavrix::rt
