/*
 * Passes a single value from a sender to a receiver through a shared, mutex-guarded state. Sending
 * stores the value, marks the sender gone and fires the waiting receive; dropping an unused sender
 * does the same without a value, which the receiver sees as closed. Dropping the receiver discards
 * an untaken value and makes a later send fail.
 */
#pragma once
// One value, once. Thread-safe; the receive is cancellable and a cancelled
// receive leaves the value for a later one. One receive at a time (asserted
// in debug builds); like the channel's, it goes back to the loop now and
// then even when the value is there (see detail/waiter.hpp).

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/detail/waiter.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

// The sender was dropped without sending (or the value was already taken).
enum class RecvError { closed };

template <class T> class OneshotSender;
template <class T> class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  NodePtr waiter;
  void wake() {
    // Called with m held, after the state has changed. Emptying the slot first keeps a node from
    // being fired twice.
    if (waiter) std::exchange(waiter, nullptr)->fire();
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& o) noexcept : st_(std::move(o.st_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Fails, giving `v` back, when the receiver was dropped.
  Result<void, T> send(T v) && {
    // Leaves st_ null, so the destructor's release() does nothing after a send. Being declared
    // before the lock, this reference also outlives it.
    auto st = std::move(st_);
    assert(st);
    std::lock_guard lk(st->m);
    st->sender_alive = false;
    if (!st->receiver_alive) return err(std::move(v));
    st->value.emplace(std::move(v));
    st->wake();
    return {};
  }

  // The receiver was dropped.
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->sender_alive = false;
    st_->wake();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& o) noexcept : st_(std::move(o.st_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  Task<Result<T, RecvError>> recv() {
    // The body starts only when the task is awaited, so the receiver must still exist then. From
    // here this copy keeps the state alive across the suspension.
    auto st = st_;
    assert(st);
    if (detail::budget_spent()) co_await detail::yield_to_loop();
    for (;;) {
      {
        std::lock_guard lk(st->m);
        // Looked at before sender_alive, which send() clears too: the other order would report a
        // sent value as closed.
        if (st->value) {
          T v = std::move(*st->value);
          st->value.reset();
          co_return Result<T, RecvError>(std::move(v));
        }
        if (!st->sender_alive) co_return err(RecvError::closed);
      }
      auto w = co_await detail::wait_on(
          [&](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            // Checked again under the lock, because a send or a drop may have come since the check
            // above and would have found no waiter to fire.
            if (st->value || !st->sender_alive) return false;
            assert((!st->waiter || st->waiter->done()) && "a one-shot has one receive at a time");
            st->waiter = n;
            return true;
          },
          [&](const detail::NodePtr& n) {
            std::lock_guard lk(st->m);
            // Removes only its own node; wake() may have emptied the slot already.
            if (st->waiter == n) st->waiter.reset();
          });
      // A wake may mean a value or a dropped sender, so the loop looks again to tell which.
      if (w != detail::Wake::woken) detail::throw_cancelled();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(st_->m);
    if (!st_->value) return std::nullopt;
    std::optional<T> v = std::move(st_->value);
    // A moved-from optional still counts as full; without the reset a second call would return an
    // emptied value.
    st_->value.reset();
    return v;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    // Declared outside the locked block so that T's destructor runs after the mutex is released.
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace tavrix::rt
