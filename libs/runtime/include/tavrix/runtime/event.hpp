#pragma once
// Wake-up event: notify() wakes one waiter or, when none waits, stores one
// permit that the next wait() takes at once. notify_all() wakes every current
// waiter and stores nothing. wait() is cancellable, and goes back to the
// loop now and then even when a permit is stored (see detail/waiter.hpp).

#include <deque>
#include <mutex>

#include "tavrix/runtime/detail/waiter.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void notify();
  void notify_all();
  Task<void> wait();

 private:
  std::mutex m_;
  bool permit_ = false;
  std::deque<detail::NodePtr> waiters_;
};

}  // namespace tavrix::rt
