/*
 * Checks how bounded and unbounded channels end, how a full one holds its senders back, and how
 * items cross from other threads to the loop. The single-threaded cases build their channel inside
 * a coroutine given to run_here, while the cross-thread ones own a Runtime and reach its loop
 * through block_on, post and spawn. Two parameterized suites run one body for each way of ending a
 * channel, so the same expectations apply to all of them. The draining loops stop at the first
 * nullopt, so they finish only once the channel has been closed or its last sender is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
using testing::yield_now;

enum class CloseBy { sender_close, receiver_close, all_senders_dropped };

class CloseWays : public ::testing::TestWithParam<CloseBy> {};

// Three items go in through two senders and the channel is ended before the first receive, so the
// loop has to drain 1, 2, 3 before it sees nullopt.
TEST_P(CloseWays, ReceiverGetsEveryQueuedItemThenNullopt) {
  const CloseBy how = GetParam();
  auto got = run_here<std::vector<int>>([how]() -> Task<std::vector<int>> {
    // Room for 8 means the awaited send of the second item need not wait for a receive, which
    // comes only later in this same coroutine.
    auto [tx, rx] = channel<int>(8);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_TRUE((co_await tx2.send(2)).ok());
    EXPECT_TRUE(tx.try_send(3).ok());
    switch (how) {
      case CloseBy::sender_close: tx2.close(); break;
      case CloseBy::receiver_close: rx.close(); break;
      // Both senders have to go: moved into locals, they are destroyed at the closing brace. If
      // one stayed alive, the channel would stay open and the receive loop below would wait
      // forever.
      case CloseBy::all_senders_dropped: {
        auto gone1 = std::move(tx);
        auto gone2 = std::move(tx2);
        break;
      }
    }
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    // Ended stays ended.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(rx.is_ended());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Channel, CloseWays,
                         ::testing::Values(CloseBy::sender_close, CloseBy::receiver_close,
                                           CloseBy::all_senders_dropped),
                         [](const auto& info) {
                           switch (info.param) {
                             case CloseBy::sender_close: return "SenderClose";
                             case CloseBy::receiver_close: return "ReceiverClose";
                             case CloseBy::all_senders_dropped: return "AllSendersDropped";
                           }
                           return "Unknown";
                         });

enum class EndBy { sender_close, receiver_close, receiver_dropped };

class SendersWaitingForRoom : public ::testing::TestWithParam<EndBy> {};

// Two senders wait on a full channel; ending it must fail both at once
// (they would hang forever otherwise; the time-out only bounds a failure).
TEST_P(SendersWaitingForRoom, FailAtOnceWhenTheChannelEnds) {
  const EndBy how = GetParam();
  run_here<void>([how]() -> Task<void> {
    auto [tx, rx_init] = channel<int>(1);
    // Held by pointer so that the receiver_dropped case can destroy it midway with reset(); the
    // null pointer then tells the end of the test that there is nothing left to receive from.
    auto rx = std::make_unique<Receiver<int>>(std::move(rx_init));
    // Item 0 takes the only slot. The 9 is refused and not queued, so it must not turn up in the
    // final receives.
    EXPECT_TRUE(tx.try_send(0).ok());
    EXPECT_EQ(tx.try_send(9).error(), TrySendError::full);
    auto [done_tx, done_rx] = unbounded_channel<Result<void, SendError>>();
    auto ex = co_await this_executor();
    for (int i = 1; i <= 2; ++i) {
      // Each task gets its own copies of the senders, which leaves tx usable here for the
      // sender_close case.
      spawn(ex, hold([tx = tx, done_tx = done_tx, i]() mutable -> Task<void> {
              auto r = co_await tx.send(i);
              (void)done_tx.try_send(r);
            }));
    }
    // Let both senders start waiting.
    for (int i = 0; i < 10; ++i) co_await testing::yield_now();
    // No result yet means neither send has completed, so the results read below come from ending
    // the channel.
    EXPECT_EQ(done_rx.try_recv().has_value(), false);
    switch (how) {
      case EndBy::sender_close: tx.close(); break;
      case EndBy::receiver_close: rx->close(); break;
      case EndBy::receiver_dropped: rx.reset(); break;
    }
    // Results arrive in three layers: r fails on a time-out, the optional is empty if the results
    // channel ended, and the innermost Result is what the waiting send returned.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await with_timeout(kNever, done_rx.recv());
      EXPECT_TRUE(r.ok());
      if (r.ok()) {
        CO_ASSERT_TRUE(r->has_value());
        EXPECT_FALSE((*r)->ok());
        EXPECT_EQ((*r)->error(), SendError::closed);
      }
    }
    if (rx) {
      // Closing kept the queued item.
      EXPECT_EQ(co_await rx->recv(), std::optional<int>(0));
      // The nullopt right after item 0 also shows that neither waiting send slipped its 1 or 2
      // into the slot.
      EXPECT_EQ(co_await rx->recv(), std::nullopt);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Channel, SendersWaitingForRoom,
                         ::testing::Values(EndBy::sender_close, EndBy::receiver_close,
                                           EndBy::receiver_dropped),
                         [](const auto& info) {
                           switch (info.param) {
                             case EndBy::sender_close: return "SenderClose";
                             case EndBy::receiver_close: return "ReceiverClose";
                             case EndBy::receiver_dropped: return "ReceiverDropped";
                           }
                           return "Unknown";
                         });

TEST(Channel, DroppedReceiverMakesSendsFail) {
  run_here<void>([]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<std::string>();
    EXPECT_TRUE(tx.try_send("queued").ok());
    { auto gone = std::move(rx); }
    // Losing the receiver is visible at once from the sending side, even though an item was
    // accepted earlier and never taken.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send("x").error(), TrySendError::closed);
    auto r = co_await tx.send("y");
    EXPECT_FALSE(r.ok());
  });
}

TEST(Channel, BoundedSenderWaitsForRoomAndKeepsOrder) {
  auto got = run_here<std::vector<int>>([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(2);
    auto ex = co_await this_executor();
    // The task owns the only sender, so the channel ends when the task is done and the loop below
    // gets its nullopt. With 50 items and room for 2, the task finishes only if receives keep
    // making room.
    spawn(ex, hold([tx = std::move(tx)]() mutable -> Task<void> {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE((co_await tx.send(i)).ok());
          }));
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  // Checked first because the loop below indexes up to 49.
  CO_ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, SendFromForeignThreadResumesReceiverOnItsLoop) {
  Runtime rt;
  std::atomic<bool> on_loop{false};
  auto [tx, rx] = unbounded_channel<int>();
  // Declared outside the coroutine so that it can be joined after block_on returns; destroying a
  // thread that is still joinable would terminate the program.
  std::thread producer;
  auto v = rt.block_on(hold([&]() -> Task<std::optional<int>> {
    producer = std::thread([&] {
      // Give recv a chance to suspend first; either order must work.
      std::this_thread::sleep_for(1ms);
      (void)tx.try_send(42);
    });
    auto got = co_await rx.recv();
    // Read straight after the receive, so it records which thread the coroutine was resumed on.
    on_loop = rt.in_loop_thread();
    co_return got;
  }));
  producer.join();
  EXPECT_EQ(v, std::optional<int>(42));
  EXPECT_TRUE(on_loop.load());
}

// Several producer threads, each in its own way (coroutines posted to the
// loop, try_send from the thread, blocking sends through block_on), feed one
// consumer through a small bounded channel: nothing lost, nothing reordered
// per producer.
TEST(Channel, TenThousandItemsAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2500;
  struct Item {
    int producer;
    int seq;
  };
  Runtime rt;
  auto [tx, rx] = channel<Item>(16);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&rt, p, tx = tx]() mutable {
      // With four producers, 0 and 3 take the coroutine way, 1 takes try_send and 2 takes
      // block_on.
      switch (p % 3) {
        case 0:  // a coroutine on the loop, started from this thread
          // The sender travels with the posted function into the coroutine, so this thread may end
          // long before the sends do and the channel still stays open for them.
          rt.post([&rt, p, tx]() mutable {
            rt.spawn(hold([p, tx = std::move(tx)]() mutable -> Task<void> {
              for (int i = 0; i < kPerProducer; ++i)
                EXPECT_TRUE((co_await tx.send(Item{p, i})).ok());
            }));
          });
          break;
        case 1:  // try_send from this thread, retrying while full
          for (int i = 0; i < kPerProducer;) {
            auto r = tx.try_send(Item{p, i});
            if (r.ok()) {
              ++i;
            } else {
              EXPECT_EQ(r.error(), TrySendError::full);
              std::this_thread::yield();
            }
          }
          break;
        case 2:  // this thread waits on the loop for each send
          for (int i = 0; i < kPerProducer; ++i)
            EXPECT_TRUE(rt.block_on(tx.send(Item{p, i})).ok());
          break;
      }
    });
  }
  { auto drop = std::move(tx); }  // the producers hold the remaining senders
  auto counts = rt.block_on(hold([&]() -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.recv()) {
      // next holds the sequence number expected from each producer. It is then set from the item
      // received, so one gap is reported once: if 5 were lost, 6 would fail the check, next would
      // become 7, and 7 would pass.
      EXPECT_EQ(item->seq, next[item->producer]) << "producer " << item->producer;
      next[item->producer] = item->seq + 1;
    }
    co_return next;
  }));
  for (auto& t : threads) t.join();
  // The last number is 2499, so a full run leaves 2500. This catches items missing at the tail,
  // which the order check above cannot see.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(counts[p], kPerProducer) << "producer " << p;
}


#ifndef NDEBUG
// One consumer per Receiver: a second receive while the first waits would
// silently replace it, so debug builds stop there.
TEST(ChannelDeathTest, ASecondConcurrentReceiveIsAFault) {
  // This style runs the test binary afresh for the death test instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_here<void>([]() -> Task<void> {
                 auto ch = unbounded_channel<int>();
                 auto& rx = ch.second;
                 auto ex = co_await this_executor();
                 spawn(ex, hold([&rx]() -> Task<void> { (void)co_await rx.recv(); }));
                 // Lets the spawned receive start waiting first. ch still holds its sender and
                 // nothing is sent, so that receive is still pending when the next one begins.
                 co_await yield_now();
                 (void)co_await rx.recv();
               }),
               "one consumer");
}
#endif

}  // namespace
}  // namespace tavrix::rt
