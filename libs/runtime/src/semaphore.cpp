#include "tavrix/runtime/semaphore.hpp"

namespace tavrix::rt {

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Task<void> Semaphore::acquire() {
  if (detail::budget_spent()) co_await detail::yield_to_loop();
  {
    std::lock_guard lk(m_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return;
    }
  }
  // Either we take a free permit while enlisting, or release() hands us one
  // by firing our node. Only one wait is needed.
  auto w = co_await detail::wait_on(
      [this](const detail::NodePtr& n) {
        std::lock_guard lk(m_);
        if (permits_ > 0 && waiters_.empty()) {
          --permits_;
          return false;
        }
        waiters_.push_back(n);
        return true;
      },
      [this](const detail::NodePtr& n) {
        std::lock_guard lk(m_);
        detail::remove_node(waiters_, n);
      });
  if (w == detail::Wake::late) release();  // the permit we were handed passes on
  if (w != detail::Wake::woken) detail::throw_cancelled();
}

bool Semaphore::try_acquire() {
  std::lock_guard lk(m_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return true;
  }
  return false;
}

void Semaphore::release() {
  std::lock_guard lk(m_);
  if (detail::wake_one(waiters_)) return;
  ++permits_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(m_);
  return permits_;
}

}  // namespace tavrix::rt
