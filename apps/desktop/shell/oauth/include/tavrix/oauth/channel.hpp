#pragma once
// The unbounded first-in-first-out channel that carries a session's outcome
// from the listener (or a cancel) to the one blocking waiter. Sending never
// blocks; a send after the receiving end is gone is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavrix/oauth/outcome.hpp"

namespace tavrix::oauth {

namespace detail {
struct OutcomeQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<OauthOutcome> items;
  bool receiver_gone = false;
};
}  // namespace detail

class OutcomeSender {
 public:
  // Returns false when the receiving end is gone (the outcome is dropped).
  bool send(OauthOutcome outcome) const;

 private:
  friend struct OutcomeChannel;
  explicit OutcomeSender(std::shared_ptr<detail::OutcomeQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::OutcomeQueue> q_;
};

class OutcomeReceiver {
 public:
  OutcomeReceiver(OutcomeReceiver&& other) noexcept = default;
  OutcomeReceiver& operator=(OutcomeReceiver&& other) noexcept;
  OutcomeReceiver(const OutcomeReceiver&) = delete;
  OutcomeReceiver& operator=(const OutcomeReceiver&) = delete;
  ~OutcomeReceiver();

  // One message, or nullopt when the deadline passes first.
  std::optional<OauthOutcome> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend struct OutcomeChannel;
  explicit OutcomeReceiver(std::shared_ptr<detail::OutcomeQueue> q) : q_(std::move(q)) {}
  void drop() noexcept;
  std::shared_ptr<detail::OutcomeQueue> q_;
};

struct OutcomeChannel {
  static std::pair<OutcomeSender, OutcomeReceiver> make();
};

}  // namespace tavrix::oauth
