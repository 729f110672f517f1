#pragma once
// Deadline for one operation. On time-out the operation is cancelled and
// awaited before with_timeout returns, so nothing it owns outlives the call.
// The kit's waits take nothing when cancelled, so a value that arrives at the
// deadline stays for the next receive; and should the operation finish with a
// value in the same instant the deadline passes, that value is returned, not
// dropped.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

enum class TimeoutError { timed_out };

namespace detail {

template <class T>
struct Box {
  std::optional<T> v;
};
template <>
struct Box<void> {
  bool done = false;
};

template <class T>
Task<void> run_into(Task<T> op, std::shared_ptr<Box<T>> box) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    box->done = true;
  } else {
    box->v.emplace(co_await std::move(op));
  }
}

inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The outcome of an operation raced against a stop (the operation first in
// the group, `first` the index that completed first): the operation's value
// if it has one, its own failure rethrown, else `stopped`.
template <class T, class E>
Result<T, E> race_outcome(Box<T>& box, std::size_t first, const std::exception_ptr& op_error, E stopped) {
  if constexpr (std::is_void_v<T>) {
    if (box.done) return Result<void, E>{};
  } else {
    if (box.v) return Result<T, E>(std::move(*box.v));
  }
  // The operation did not finish: the stop cancelled it, or it failed on its own first.
  if (op_error && !(first == 1 && is_cancellation(op_error))) std::rethrow_exception(op_error);
  return err(stopped);
}

}  // namespace detail

template <class T>
Task<Result<T, TimeoutError>> with_timeout(std::chrono::steady_clock::duration d, Task<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto box = std::make_shared<detail::Box<T>>();
  boost::asio::steady_timer timer(ex, d);
  auto [order, op_error, timer_ec] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::run_into(std::move(op), box), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)timer_ec;
  co_return detail::race_outcome(*box, order[0], op_error, TimeoutError::timed_out);
}

}  // namespace tavrix::rt
