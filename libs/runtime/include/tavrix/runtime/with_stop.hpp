#pragma once
// Runs one operation until a stop condition, itself a task, completes first:
// a call that must end when its caller has gone away, say. On a stop the
// operation is cancelled and awaited before with_stop returns, so nothing it
// owns outlives the call; once the operation has finished the stop task is
// cancelled and awaited likewise. A value the operation gave in the same
// instant as the stop is returned, not dropped. Like with_timeout, the
// operation's own failure is rethrown; a stop task that fails counts as a
// stop.

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/task.hpp"
#include "tavrix/runtime/timeout.hpp"

namespace tavrix::rt {

enum class StopError { stopped };

template <class T>
Task<Result<T, StopError>> with_stop(Task<void> stop, Task<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto box = std::make_shared<detail::Box<T>>();
  auto [order, op_error, stop_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, detail::run_into(std::move(op), box), boost::asio::deferred),
          boost::asio::co_spawn(ex, std::move(stop), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)stop_error;
  co_return detail::race_outcome(*box, order[0], op_error, StopError::stopped);
}

}  // namespace tavrix::rt
