// One coroutine fed faster than it consumes must never hold the loop: the
// kit's waits that complete at once go back to the loop now and then.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::kNever;

Task<void> drain(Receiver<int>& rx, std::atomic<long>& taken) {
  while (auto v = co_await rx.recv()) ++taken;
}

Task<void> tick(int n, std::atomic<int>& ticks) {
  for (int i = 0; i < n; ++i) {
    co_await sleep_for(1ms);
    ++ticks;
  }
}

Task<void> take(Receiver<int>& rx, int n, std::atomic<int>& got) {
  for (int i = 0; i < n; ++i) {
    auto v = co_await rx.recv();
    if (!v) co_return;
    ++got;
  }
}

Task<void> beside_the_flood(std::atomic<int>& ticks, Receiver<int>& paced, std::atomic<int>& got) {
  auto ex = co_await this_executor();
  TaskGroup others(ex);
  others.spawn(tick(50, ticks));
  others.spawn(take(paced, 50, got));
  (void)co_await others.wait();
}

// A foreign thread keeps one channel full. Beside its consumer, a 1 ms timer
// and a second consumer fed once a millisecond both keep going.
TEST(Fairness, AFloodedChannelLeavesTheLoopToTimersAndOtherConsumers) {
  Runtime rt;
  auto [flood_tx, flood_rx] = channel<int>(1 << 14);
  auto [paced_tx, paced_rx] = channel<int>(64);
  std::atomic<bool> stop{false};
  std::atomic<long> flooded{0};
  // Full before the consumer starts, and kept full.
  std::thread flooder([&stop, tx = std::move(flood_tx)]() mutable {
    while (!stop)
      if (!tx.try_send(1) && tx.is_closed()) return;
  });
  std::thread pacer([&stop, tx = std::move(paced_tx)]() mutable {
    while (!stop) {
      (void)tx.try_send(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(20ms);
  rt.spawn(drain(flood_rx, flooded));

  std::atomic<int> ticks{0}, got{0};
  std::promise<void> done;
  auto finished = done.get_future();
  auto report = [](std::atomic<int>& t, Receiver<int>& p, std::atomic<int>& g, std::promise<void>& d) -> Task<void> {
    co_await beside_the_flood(t, p, g);
    d.set_value();
  };
  rt.spawn(report(ticks, paced_rx, got, done));
  // Measured from outside the loop: a frozen loop cannot time itself out.
  const bool kept_pace = finished.wait_for(kNever) == std::future_status::ready;
  stop = true;
  flooder.join();
  pacer.join();
  EXPECT_TRUE(kept_pace) << "ticks " << ticks << ", paced items " << got;
  EXPECT_EQ(ticks.load(), 50);
  EXPECT_EQ(got.load(), 50);
  EXPECT_GT(flooded.load(), 0);
  // And the loop can be stopped while the flood's consumer still has items.
  rt.stop();
}

// recv_first with both sides always ready takes from each in turn, so
// neither a flood of lines nor one of commands starves the other.
TEST(Fairness, RecvFirstTakesFromBothReadyChannelsInTurn) {
  auto counts = run_here<std::pair<int, int>>([]() -> Task<std::pair<int, int>> {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    for (int i = 0; i < 200; ++i) {
      (void)atx.try_send(i);
      (void)btx.try_send(i);
    }
    std::pair<int, int> n{0, 0};
    for (int i = 0; i < 200; ++i) {
      auto v = co_await recv_first(arx, brx);
      (v.index() == 0 ? n.first : n.second)++;
    }
    co_return n;
  });
  EXPECT_EQ(counts.first, 100);
  EXPECT_EQ(counts.second, 100);
}

// With only one side ready, that side is taken every time; the turn only
// matters when both are.
TEST(Fairness, RecvFirstTakesTheOnlyReadyChannel) {
  auto got = run_here<std::vector<int>>([]() -> Task<std::vector<int>> {
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    std::vector<int> order;
    (void)atx.try_send(1);
    (void)btx.try_send(2);
    (void)btx.try_send(3);
    (void)btx.try_send(4);
    for (int i = 0; i < 4; ++i) {
      auto v = co_await recv_first(arx, brx);
      order.push_back(v.index() == 0 ? *std::get<0>(v) : *std::get<1>(v));
    }
    co_return order;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tavrix::rt
