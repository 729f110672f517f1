/*
 * Locking is taking a permit from sem_; a Guard is built only once that succeeds.
 */
#include "tavrix/runtime/mutex.hpp"

namespace tavrix::rt {

Task<Mutex::Guard> Mutex::lock() {
  co_await sem_.acquire();
  co_return Guard(this);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  if (!sem_.try_acquire()) return std::nullopt;
  return Guard(this);
}

}  // namespace tavrix::rt
