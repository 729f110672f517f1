/*
 * Passes outcomes from a sender to a receiver through a shared queue guarded by its mutex; once
 * the receiver is gone, send drops the outcome and returns false.
 */
#include "tavrix/oauth/channel.hpp"

namespace tavrix::oauth {

bool OutcomeSender::send(OauthOutcome outcome) const {
  {
    std::lock_guard lock(q_->mutex);
    if (q_->receiver_gone) return false;
    q_->items.push_back(std::move(outcome));
  }
  q_->ready.notify_one();
  return true;
}

OutcomeReceiver& OutcomeReceiver::operator=(OutcomeReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    q_ = std::move(other.q_);
  }
  return *this;
}

OutcomeReceiver::~OutcomeReceiver() { drop(); }

void OutcomeReceiver::drop() noexcept {
  // A receiver that was moved from holds no queue, so its destructor has nothing to mark.
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex);
    q_->receiver_gone = true;
    q_->items.clear();
  }
  q_.reset();
}

std::optional<OauthOutcome> OutcomeReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(q_->mutex);
  // The predicate is tested before any wait, so an outcome sent earlier is returned even when the
  // deadline has already passed.
  if (!q_->ready.wait_until(lock, deadline, [&] { return !q_->items.empty(); })) return std::nullopt;
  OauthOutcome out = std::move(q_->items.front());
  q_->items.pop_front();
  return out;
}

std::pair<OutcomeSender, OutcomeReceiver> OutcomeChannel::make() {
  auto q = std::make_shared<detail::OutcomeQueue>();
  return {OutcomeSender(q), OutcomeReceiver(q)};
}

}  // namespace tavrix::oauth
