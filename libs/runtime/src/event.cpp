#include "tavrix/runtime/event.hpp"

namespace tavrix::rt {

void Event::notify() {
  std::lock_guard lk(m_);
  if (!detail::wake_one(waiters_)) permit_ = true;
}

void Event::notify_all() {
  std::lock_guard lk(m_);
  detail::wake_all(waiters_);
}

Task<void> Event::wait() {
  {
    std::lock_guard lk(m_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
  }
  auto w = co_await detail::wait_on(
      [this](const detail::NodePtr& n) {
        std::lock_guard lk(m_);
        if (permit_) {
          permit_ = false;
          return false;
        }
        waiters_.push_back(n);
        return true;
      },
      [this](const detail::NodePtr& n) {
        std::lock_guard lk(m_);
        detail::remove_node(waiters_, n);
      });
  if (w == detail::Wake::late) notify();  // the wake-up we took passes on
  if (w != detail::Wake::woken) detail::throw_cancelled();
}

}  // namespace tavrix::rt
