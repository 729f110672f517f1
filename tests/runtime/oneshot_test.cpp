/*
 * Checks a channel that carries a single value: it is delivered once, and each end can tell when
 * the other is gone. Sending is done on a moved sender, so a sender is used up by its one send.
 * Receives are tried after the send, while waiting, from another thread's send and after a
 * time-out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::hold;
using testing::kNever;

TEST(Oneshot, DeliversTheValueOnce) {
  run_here<void>([]() -> Task<void> {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(std::move(tx).send("hello").ok());
    auto r = co_await rx.recv();
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "hello");
    // Taken: nothing more will come.
    auto again = co_await rx.recv();
    EXPECT_FALSE(again.ok());
  });
}

TEST(Oneshot, DroppedSenderIsSeenAsClosed) {
  run_here<void>([]() -> Task<void> {
    auto [tx_init, rx] = oneshot<int>();
    auto ex = co_await this_executor();
    // Dropped while the receiver waits.
    spawn(ex, hold([tx = std::move(tx_init)]() mutable -> Task<void> {
            // Moving the sender into a local destroys it when this coroutine finishes, without a
            // value ever being sent.
            auto gone = std::move(tx);
            co_return;
          }));
    auto r = co_await with_timeout(kNever, rx.recv());
    // The outer result says whether the time-out struck, the inner one what the receive itself
    // returned.
    CO_ASSERT_TRUE(r.ok());
    CO_ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), RecvError::closed);
  });
}

TEST(Oneshot, DroppedReceiverMakesSendFailAndGivesTheValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = std::move(tx).send("kept");
  CO_ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "kept");
}

TEST(Oneshot, SendFromForeignThreadWakesTheReceiver) {
  Runtime rt;
  auto [tx, rx] = oneshot<int>();
  std::thread t;
  auto r = rt.block_on(hold([&]() -> Task<Result<int, RecvError>> {
    t = std::thread([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(std::move(tx).send(7).ok());
    });
    co_return co_await rx.recv();
  }));
  t.join();
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

TEST(Oneshot, CancelledReceiveLeavesTheValue) {
  run_here<void>([]() -> Task<void> {
    auto [tx, rx] = oneshot<int>();
    // Nothing has been sent, so the time-out ends this receive. That must neither close the
    // channel nor use up the receiver: the later send succeeds and a second receive gets the 3.
    auto first = co_await with_timeout(1ms, rx.recv());
    EXPECT_FALSE(first.ok());
    EXPECT_TRUE(std::move(tx).send(3).ok());
    auto second = co_await rx.recv();
    CO_ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 3);
  });
}

}  // namespace
}  // namespace tavrix::rt
