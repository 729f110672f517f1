#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::hold;
using testing::kNever;

TEST(WithTimeout, ReturnsTheValueWhenInTime) {
  run_here<void>([]() -> Task<void> {
    auto r = co_await with_timeout(kNever, hold([]() -> Task<int> {
      co_await sleep_for(100us);
      co_return 5;
    }));
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
    auto v = co_await with_timeout(kNever, sleep_for(0s));
    EXPECT_TRUE(v.ok());
  });
}

// On time-out the inner operation has been cancelled and has finished (its
// frame is gone) by the time with_timeout returns.
TEST(WithTimeout, CancelsAndAwaitsTheInnerOperation) {
  run_here<void>([]() -> Task<void> {
    std::atomic<bool> dropped{false};
    bool reached_end = false;
    auto [tx, rx] = unbounded_channel<int>();
    auto r = co_await with_timeout(1ms, hold([&]() -> Task<void> {
      DropFlag flag{&dropped};
      co_await rx.recv();  // never satisfied
      reached_end = true;
    }));
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TimeoutError::timed_out);
    EXPECT_TRUE(dropped.load());
    EXPECT_FALSE(reached_end);
    // The cancelled receive left the channel usable.
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  });
}

TEST(WithTimeout, PassesOnAnExceptionOfTheOperation) {
  run_here<void>([]() -> Task<void> {
    bool caught = false;
    try {
      auto r = co_await with_timeout(kNever, hold([]() -> Task<int> {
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

TEST(WithTimeout, NestedDeadlinesEachCutTheirOwnOperation) {
  run_here<void>([]() -> Task<void> {
    // The inner deadline passes first; the outer one is not reached.
    auto outer = co_await with_timeout(kNever, hold([]() -> Task<bool> {
      auto inner = co_await with_timeout(1ms, sleep_for(kNever));
      co_return inner.ok();
    }));
    CO_ASSERT_TRUE(outer.ok());
    EXPECT_FALSE(*outer);
    // The outer deadline passes first and cancels the inner operation too.
    auto cut = co_await with_timeout(1ms, hold([]() -> Task<bool> {
      auto inner = co_await with_timeout(kNever, sleep_for(kNever));
      co_return inner.ok();
    }));
    EXPECT_FALSE(cut.ok());
  });
}

// Items sent right around a receive's deadline, from the loop and from a
// foreign thread: each one is either returned by the timed receive or
// received by a later one. None is dropped by the cancellation.
TEST(WithTimeout, NoItemLostWhenSentAtTheDeadline) {
  constexpr int kRounds = 300;
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  std::thread foreign;
  auto received = rt.block_on(hold([&]() -> Task<std::vector<int>> {
    std::vector<int> got;
    auto ex = co_await this_executor();
    for (int i = 0; i < kRounds; ++i) {
      const auto d = std::chrono::microseconds(i % 5 * 25);
      if (i % 2 == 0) {
        spawn(ex, hold([tx = tx, d, i]() mutable -> Task<void> {
                co_await sleep_for(d);
                (void)tx.try_send(i);
              }));
      } else {
        if (foreign.joinable()) foreign.join();
        foreign = std::thread([tx = tx, d, i]() mutable {
          std::this_thread::sleep_for(d);
          (void)tx.try_send(i);
        });
      }
      auto r = co_await with_timeout(d, rx.recv());
      if (r.ok() && r->has_value()) got.push_back(**r);
    }
    if (foreign.joinable()) foreign.join();
    { auto drop = std::move(tx); }
    co_await sleep_for(1ms);  // the last loop senders finish
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }));
  std::vector<bool> seen(kRounds, false);
  for (int v : received) {
    CO_ASSERT_TRUE(v >= 0);
    CO_ASSERT_TRUE(v < kRounds);
    EXPECT_FALSE(seen[v]) << v << " twice";
    seen[v] = true;
  }
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kRounds));
}

// A send waiting for room whose room appears right at its deadline: the
// result tells the truth (timed out means the item was not delivered).
TEST(WithTimeout, TimedOutSendDeliversNothing) {
  run_here<void>([]() -> Task<void> {
    auto [tx, rx] = channel<int>(1);
    auto ex = co_await this_executor();
    int sent = 0;
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(tx.try_send(i).ok());  // full now
      const auto d = std::chrono::microseconds(i % 5 * 20);
      spawn(ex, hold([&rx, d]() -> Task<void> {
              co_await sleep_for(d);
              (void)rx.try_recv();  // makes room at about the deadline
            }));
      auto r = co_await with_timeout(d, tx.send(-1));
      if (r.ok()) ++sent;
      co_await sleep_for(200us);  // the room maker has run
      // Whatever happened, the channel holds at most one item and a free
      // slot is usable at once.
      auto left = rx.try_recv();
      if (left) {
        EXPECT_TRUE(r.ok() && *left == -1);
      }
      EXPECT_FALSE(rx.try_recv().has_value());
    }
    (void)sent;
  });
}

// Room that appears at a waiting sender's deadline goes to the next waiting
// sender when the first one is cut off: the second sender never hangs while
// the channel has room.
TEST(WithTimeout, WakeTakenByATimedOutSenderPassesOn) {
  run_here<void>([]() -> Task<void> {
    auto [tx, rx] = channel<int>(1);
    auto ex = co_await this_executor();
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(tx.try_send(i).ok());  // full now
      const auto d = std::chrono::microseconds(i % 5 * 20);
      auto [done_tx, done_rx] = oneshot<bool>();
      auto done = std::make_shared<OneshotSender<bool>>(std::move(done_tx));
      // The second sender queues up behind the first, then the room appears
      // at about the first one's deadline.
      spawn(ex, hold([&tx, done]() -> Task<void> {
              for (int k = 0; k < 3; ++k) co_await testing::yield_now();
              (void)co_await tx.send(-2);
              (void)std::move(*done).send(true);
            }));
      spawn(ex, hold([&rx, d]() -> Task<void> {
              co_await sleep_for(d);
              (void)rx.try_recv();
            }));
      auto first = co_await with_timeout(d, tx.send(-1));
      // Empty the channel of whatever the first sender delivered; the
      // second must then get through without any further room being made.
      bool second_done = false;
      auto wait_second = co_await with_timeout(kNever, hold([&]() -> Task<void> {
        for (;;) {
          if (done_rx.try_recv()) {
            second_done = true;
            co_return;
          }
          if (auto v = rx.try_recv()) {
            EXPECT_TRUE(*v == -1 || *v == -2) << *v;
          }
          co_await testing::yield_now();
        }
      }));
      EXPECT_TRUE(wait_second.ok()) << "round " << i << ", first sender ok: " << first.ok();
      CO_ASSERT_TRUE(second_done);
      while (rx.try_recv()) {
      }
    }
  });
}

}  // namespace
}  // namespace tavrix::rt
