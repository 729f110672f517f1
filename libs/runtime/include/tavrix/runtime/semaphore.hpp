#pragma once
// FIFO counting semaphore for coroutines. release() hands a permit straight
// to the longest waiter, so nobody overtakes a waiter. acquire() is
// cancellable; a cancelled acquire holds nothing. Like the kit's other
// waits, acquire() goes back to the loop now and then even when a permit is
// free (see detail/waiter.hpp), and so does Mutex::lock().

#include <cstddef>
#include <deque>
#include <mutex>

#include "tavrix/runtime/detail/waiter.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<void> acquire();
  bool try_acquire();
  void release();
  std::size_t available() const;

 private:
  mutable std::mutex m_;
  std::size_t permits_;
  std::deque<detail::NodePtr> waiters_;
};

}  // namespace tavrix::rt
