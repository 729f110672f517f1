#include "tavrix/runtime/event.hpp"

namespace tavrix::rt {

namespace {
constexpr int kWokenByAll = 1;
}  // namespace

void Event::notify() {
  std::lock_guard lk(m_);
  if (!detail::wake_one(waiters_)) permit_ = true;
}

void Event::notify_all() {
  std::lock_guard lk(m_);
  for (const auto& n : waiters_) n->mark = kWokenByAll;
  detail::wake_all(waiters_);
}

Task<void> Event::wait() {
  bool by_all = false;
  if (detail::budget_spent()) co_await detail::yield_to_loop();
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
      [this, &by_all](const detail::NodePtr& n) {
        std::lock_guard lk(m_);
        detail::remove_node(waiters_, n);
        by_all = n->mark == kWokenByAll;
      });
  // The wake-up we took passes on; one of notify_all's was meant for the
  // waiters of that moment only, so it is not stored.
  if (w == detail::Wake::late && !by_all) notify();
  if (w != detail::Wake::woken) detail::throw_cancelled();
}

}  // namespace tavrix::rt
