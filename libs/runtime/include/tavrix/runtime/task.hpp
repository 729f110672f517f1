#pragma once
// Coroutine basics: the task type, the executor type, detached spawning and
// timers. Every coroutine of the program runs on the runtime's loop thread.
//
// Two rules for coroutines, both from g++ 12 / Asio:
// - A lambda's captures live in the lambda object, not in the coroutine
//   frame: a coroutine lambda must outlive its coroutine (pass it by value to
//   a coroutine function that calls it, or capture nothing and take
//   parameters).
// - Do not build a lambda that captures by value as a temporary in the same
//   full-expression as a co_await: `co_await blocking([p] {...})`,
//   `co_await hold([x = ...] {...})`, `f(co_await g(), [x = ...] {...})`.
//   g++ 12 destroys its captures twice (double free). Name the lambda in its
//   own statement first. Captures by reference only are unaffected.
// - Name what a co_await gives before testing it: `while (co_await
//   rx.recv())` and `if (!co_await rx.recv())` crash with g++ 12 at -O2;
//   `while (auto v = co_await rx.recv())` is sound.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrix::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The executor of the calling coroutine.
Task<Executor> this_executor();

// Starts `task` detached on `ex`, for a task that has no owner. An exception
// escaping it is a broken invariant: the program is terminated. A task that
// belongs to something that can end (a session) goes in that owner's
// TaskGroup (task_group.hpp) instead, where a failure ends only the group.
void spawn(Executor ex, Task<void> task);

// Suspends the calling coroutine for `d`. Cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tavrix::rt
