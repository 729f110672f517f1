/*
 * Small coroutine helpers over Asio: finding the current executor, starting detached tasks and
 * sleeping on a timer. No caller waits for a detached task, so an exception that escapes one is
 * printed and ends the process.
 */
#include "tavrix/runtime/task.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrix::rt {

Task<Executor> this_executor() { co_return co_await boost::asio::this_coro::executor; }

void spawn(Executor ex, Task<void> task) {
  boost::asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "tavrix: a detached task failed: %s\n", x.what());
    } catch (...) {
      std::fprintf(stderr, "tavrix: a detached task failed\n");
    }
    // Reached for a cancellation error too, so a detached task must catch whatever it means to
    // survive.
    std::terminate();
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace tavrix::rt
