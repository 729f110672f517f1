#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"
#include "tavrix/runtime/with_stop.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::hold;

// The operation finishes first: its value, and the stop task has been
// cancelled and has ended by the time with_stop returns.
TEST(WithStop, GivesTheValueAndEndsTheStopTask) {
  run_here<void>([]() -> Task<void> {
    std::atomic<bool> stop_dropped{false};
    auto [tx, rx] = unbounded_channel<int>();
    auto r = co_await with_stop(hold([&]() -> Task<void> {
                                  DropFlag flag{&stop_dropped};
                                  co_await rx.recv();  // never satisfied
                                }),
                                hold([]() -> Task<int> {
                                  co_await sleep_for(100us);
                                  co_return 7;
                                }));
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
    EXPECT_TRUE(stop_dropped.load());
    EXPECT_TRUE(tx.try_send(1).ok());
  });
}

// The stop comes first: the operation is cancelled and its frame is gone
// before with_stop returns; it never reaches its end.
TEST(WithStop, AStopCancelsAndAwaitsTheOperation) {
  run_here<void>([]() -> Task<void> {
    std::atomic<bool> op_dropped{false};
    bool reached_end = false;
    auto [tx, rx] = unbounded_channel<int>();
    auto r = co_await with_stop(sleep_for(1ms), hold([&]() -> Task<void> {
                                  DropFlag flag{&op_dropped};
                                  co_await rx.recv();
                                  reached_end = true;
                                }));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StopError::stopped);
    EXPECT_TRUE(op_dropped.load());
    EXPECT_FALSE(reached_end);
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  });
}

TEST(WithStop, PassesOnAnExceptionOfTheOperation) {
  run_here<void>([]() -> Task<void> {
    bool caught = false;
    try {
      auto r = co_await with_stop(sleep_for(10s), hold([]() -> Task<int> {
                                    co_await sleep_for(0s);
                                    throw std::runtime_error("boom");
                                  }));
      (void)r;
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(caught);
  });
}

}  // namespace
}  // namespace tavrix::rt
