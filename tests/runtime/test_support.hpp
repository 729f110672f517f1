#pragma once
// Small helpers for the kit's tests.

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <type_traits>
#include <utility>

#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt::testing {

// Keeps a coroutine lambda alive for as long as its coroutine runs: a
// lambda's captures live in the lambda object, not in the coroutine frame.
template <class F>
auto hold(F f) -> decltype(f()) {
  if constexpr (std::is_void_v<typename decltype(f())::value_type>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

// Bound for waits that must not happen in a passing run; generous so a
// loaded machine never trips it.
inline constexpr auto kNever = std::chrono::seconds(20);

// Sets a flag when destroyed: shows that a coroutine frame was torn down.
struct DropFlag {
  std::atomic<bool>* flag;
  ~DropFlag() { flag->store(true); }
};

// Lets other ready handlers on the loop run.
inline Task<void> yield_now() {
  co_await sleep_for(std::chrono::steady_clock::duration::zero());
}

}  // namespace tavrix::rt::testing

// gtest's ASSERT_* return from the function, which a coroutine cannot; these
// end the test body (coroutine or not) by throwing instead.
#define CO_ASSERT_TRUE(c)                                    \
  do {                                                       \
    if (!(c)) {                                              \
      ADD_FAILURE() << "assertion failed: " #c;              \
      throw std::runtime_error("assertion failed: " #c);     \
    }                                                        \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
