/*
 * Tests racing a receive on two channels through recv_first, whose result is a variant: its index
 * names the channel that won, and its slot holds an optional that is empty once that channel has
 * ended. The first two tests run on a single loop and check the choice, the wake-up and the end
 * report. The last one adds producer threads and deadlines, and uses consecutive numbers to expose
 * a lost, repeated or reordered item.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::hold;
using testing::kNever;

TEST(RecvFirst, TakesOnlyFromTheWinner) {
  run_here<void>([]() -> Task<void> {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<std::string>();
    EXPECT_TRUE(btx.try_send("b1").ok());
    auto r = co_await recv_first(arx, brx);
    CO_ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), std::optional<std::string>("b1"));

    // Both ready: the first channel wins, the second keeps its item.
    EXPECT_TRUE(atx.try_send(1).ok());
    EXPECT_TRUE(btx.try_send("b2").ok());
    r = co_await recv_first(arx, brx);
    CO_ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), std::optional<int>(1));
    EXPECT_EQ(brx.try_recv(), std::optional<std::string>("b2"));

    // An ended channel reports nullopt in its own slot.
    atx.close();
    // b was emptied just above and its sender is still open, so only the closed a can answer.
    r = co_await recv_first(arx, brx);
    CO_ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), std::nullopt);
  });
}

TEST(RecvFirst, WakesOnEitherChannel) {
  run_here<void>([]() -> Task<void> {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    auto ex = co_await this_executor();
    // The closure owns btx and hold keeps the closure in its frame, so the sender is destroyed
    // when this task finishes.
    spawn(ex, hold([btx = std::move(btx)]() mutable -> Task<void> {
            co_await sleep_for(100us);
            (void)btx.try_send(2);
          }));
    auto r = co_await with_timeout(kNever, recv_first(arx, brx));
    CO_ASSERT_TRUE(r.ok());
    CO_ASSERT_EQ(r->index(), 1u);
    EXPECT_EQ(std::get<1>(*r), std::optional<int>(2));
    // The second channel's sender is gone now: ended.
    auto end = co_await recv_first(brx, arx);
    // The arguments were swapped, so index 0 now means brx.
    CO_ASSERT_EQ(end.index(), 0u);
    EXPECT_EQ(std::get<0>(end), std::nullopt);
    (void)atx;
  });
}

// Two producer threads feed two channels while the consumer alternates
// between plain and time-limited recv_first: every item of both arrives once,
// in order.
TEST(RecvFirst, NeverLosesTheOtherChannelsValue) {
  constexpr int kEach = 3000;
  Runtime rt;
  auto [atx, arx] = channel<int>(4);
  auto [btx, brx] = channel<int>(4);
  std::thread pa([tx = std::move(atx), &rt]() mutable {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(rt.block_on(tx.send(i)).ok());
  });
  std::thread pb([tx = std::move(btx)]() mutable {
    for (int i = 0; i < kEach;) {
      // A full channel leaves i unchanged, so the same number is tried again.
      if (tx.try_send(i).ok()) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  auto next = rt.block_on(hold([&]() -> Task<std::pair<int, int>> {
    int next_a = 0, next_b = 0;
    bool a_open = true, b_open = true;
    int round = 0;
    while (a_open && b_open) {
      std::variant<std::optional<int>, std::optional<int>> r;
      if (++round % 3 == 0) {
        // The limit runs from 0 to 49 microseconds: round 3 gives 3, round 150 gives 0.
        auto t = co_await with_timeout(std::chrono::microseconds(round % 50), recv_first(arx, brx));
        // Neither counter moves on a time-out, so an item swallowed by the cancelled receive would
        // show up as a gap later.
        if (!t.ok()) continue;
        r = std::move(*t);
      } else {
        r = co_await recv_first(arx, brx);
      }
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        if (!v) { a_open = false; continue; }
        EXPECT_EQ(*v, next_a);
        // Following the received value makes one gap fail once, not on every later item.
        next_a = *v + 1;
      } else {
        auto v = std::get<1>(r);
        if (!v) { b_open = false; continue; }
        EXPECT_EQ(*v, next_b);
        next_b = *v + 1;
      }
    }
    // Drain whichever is still open.
    while (a_open) {
      auto v = co_await arx.recv();
      if (!v) break;
      EXPECT_EQ(*v, next_a);
      next_a = *v + 1;
    }
    while (b_open) {
      auto v = co_await brx.recv();
      if (!v) break;
      EXPECT_EQ(*v, next_b);
      next_b = *v + 1;
    }
    co_return std::pair{next_a, next_b};
  }));
  pa.join();
  pb.join();
  // The last item, 2999, leaves the counter at 3000; this catches items missing at the tail, which
  // no later item would reveal.
  EXPECT_EQ(next.first, kEach);
  EXPECT_EQ(next.second, kEach);
}

}  // namespace
}  // namespace tavrix::rt
