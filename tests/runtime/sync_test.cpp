#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::hold;
using testing::kNever;
using testing::yield_now;

// Waiters get the mutex in the order they asked for it, and the holder keeps
// it across its own waits.
TEST(Mutex, FifoOrderAndHeldAcrossWaits) {
  auto order = run_here<std::vector<int>>([]() -> Task<std::vector<int>> {
    Mutex m;
    std::vector<int> order;
    int inside = 0;
    auto [done_tx, done_rx] = unbounded_channel<int>();
    auto ex = co_await this_executor();
    auto first = co_await m.lock();
    for (int i = 0; i < 8; ++i) {
      spawn(ex, hold([&, i, done_tx = done_tx]() mutable -> Task<void> {
              auto g = co_await m.lock();
              EXPECT_EQ(++inside, 1);
              order.push_back(i);
              co_await yield_now();  // others run meanwhile, none gets in
              co_await sleep_for(100us);
              --inside;
              (void)done_tx.try_send(i);
            }));
      co_await yield_now();  // makes the request order i = 0, 1, 2, ...
    }
    EXPECT_FALSE(m.try_lock().has_value());
    first.unlock();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE((co_await with_timeout(kNever, done_rx.recv())).ok());
    EXPECT_TRUE(m.try_lock().has_value());
    co_return order;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A lock wait cut off by a time-out holds nothing and does not swallow the
// hand-off meant for the next waiter.
TEST(Mutex, TimedOutLockHoldsNothing) {
  run_here<void>([]() -> Task<void> {
    Mutex m;
    auto ex = co_await this_executor();
    auto held = co_await m.lock();
    auto r = co_await with_timeout(1ms, m.lock());
    EXPECT_FALSE(r.ok());
    bool second_got_it = false;
    Event got;
    spawn(ex, hold([&]() -> Task<void> {
            auto g = co_await m.lock();
            second_got_it = true;
            got.notify();
          }));
    co_await yield_now();
    held.unlock();
    EXPECT_TRUE((co_await with_timeout(kNever, got.wait())).ok());
    EXPECT_TRUE(second_got_it);
    EXPECT_TRUE(m.try_lock().has_value());
  });
}

TEST(AsyncLocked, GuardsTheValueAcrossThreads) {
  Runtime rt;
  AsyncLocked<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        rt.block_on(hold([&]() -> Task<void> {
          auto l = co_await counter.lock();
          int before = *l;
          co_await yield_now();  // holding across a wait
          *l = before + 1;
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto final_value = rt.block_on(hold([&]() -> Task<int> {
    auto l = co_await counter.lock();
    co_return *l;
  }));
  EXPECT_EQ(final_value, 400);
}

TEST(Semaphore, CountsPermits) {
  run_here<void>([]() -> Task<void> {
    Semaphore s(2);
    co_await s.acquire();
    EXPECT_TRUE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire());
    EXPECT_FALSE((co_await with_timeout(1ms, s.acquire())).ok());
    s.release();
    EXPECT_EQ(s.available(), 1u);
    co_await s.acquire();
    EXPECT_EQ(s.available(), 0u);
  });
}

// Releases that land right at an acquire's deadline: every released permit
// ends up either acquired or still available, never lost in a cancelled wait.
TEST(Semaphore, NoPermitLostToATimedOutAcquire) {
  run_here<void>([]() -> Task<void> {
    Semaphore s(0);
    auto ex = co_await this_executor();
    int acquired = 0;
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
      const auto d = std::chrono::microseconds(i % 7 * 20);
      spawn(ex, hold([&s, d]() -> Task<void> {
              co_await sleep_for(d);
              s.release();
            }));
      auto r = co_await with_timeout(d, s.acquire());
      if (r.ok()) ++acquired;
    }
    co_await sleep_for(1ms);  // every releaser has had its turn
    while (s.try_acquire()) ++acquired;
    EXPECT_EQ(acquired, kRounds);
  });
}

TEST(Event, StoresOnePermitAndNotifyAllWakesEveryWaiter) {
  run_here<void>([]() -> Task<void> {
    Event e;
    e.notify();
    e.notify();  // still one permit
    co_await e.wait();
    EXPECT_FALSE((co_await with_timeout(1ms, e.wait())).ok());

    int woken = 0;
    auto [done_tx, done_rx] = unbounded_channel<int>();
    auto ex = co_await this_executor();
    for (int i = 0; i < 3; ++i) {
      spawn(ex, hold([&, done_tx = done_tx]() mutable -> Task<void> {
              co_await e.wait();
              ++woken;
              (void)done_tx.try_send(1);
            }));
    }
    for (int i = 0; i < 5; ++i) co_await yield_now();
    e.notify_all();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await with_timeout(kNever, done_rx.recv())).ok());
    EXPECT_EQ(woken, 3);
    // notify_all stores nothing.
    EXPECT_FALSE((co_await with_timeout(1ms, e.wait())).ok());
  });
}

// A notify that lands at a waiter's deadline is not swallowed by the
// cancelled wait: the wake-up passes to the other waiter (or stays stored).
TEST(Event, NotifyAtADeadlineIsNotLost) {
  run_here<void>([]() -> Task<void> {
    auto ex = co_await this_executor();
    for (int i = 0; i < 200; ++i) {
      Event e;
      const auto d = std::chrono::microseconds(i % 5 * 20);
      auto [done_tx, done_rx] = oneshot<bool>();
      auto done = std::make_shared<OneshotSender<bool>>(std::move(done_tx));
      spawn(ex, hold([&e, done]() -> Task<void> {
              for (int k = 0; k < 3; ++k) co_await yield_now();
              co_await e.wait();
              (void)std::move(*done).send(true);
            }));
      spawn(ex, hold([&e, d]() -> Task<void> {
              co_await sleep_for(d);
              e.notify();
            }));
      auto first = co_await with_timeout(d, e.wait());
      if (first.ok()) e.notify();  // the first took the wake-up: give one to the second
      auto second = co_await with_timeout(kNever, done_rx.recv());
      EXPECT_TRUE(second.ok()) << "round " << i;
    }
  });
}

// A waiter woken by notify_all but cancelled before it resumes leaves no
// stored wake-up behind: notify_all stores nothing, cancelled or not.
TEST(Event, NotifyAllAtADeadlineStoresNothing) {
  run_here<void>([]() -> Task<void> {
    auto ex = co_await this_executor();
    for (int i = 0; i < 200; ++i) {
      Event e;
      const auto d = std::chrono::microseconds(i % 5 * 20);
      spawn(ex, hold([&e, d]() -> Task<void> {
              co_await sleep_for(d);
              e.notify_all();
            }));
      (void)co_await with_timeout(d, e.wait());
      co_await sleep_for(d);  // notify_all has run by now
      for (int k = 0; k < 3; ++k) co_await yield_now();
      EXPECT_FALSE((co_await with_timeout(0us, e.wait())).ok()) << "round " << i;
    }
  });
}


// Two waits raced (the first to resume wins, the other is cancelled), both
// woken by one handler: the loser is cancelled after its wake-up was given
// to it, and must give it back. Every round starts two tokens; each one ends
// either taken by a wait that completed or left for a later one.
struct SemaphorePair {
  Semaphore a{0}, b{0};
  Task<void> wait_a() { co_await a.acquire(); }
  Task<void> wait_b() { co_await b.acquire(); }
  void wake_both() {
    a.release();
    b.release();
  }
  Task<int> left() { co_return static_cast<int>(a.available() + b.available()); }
};

struct EventPair {
  Event a, b;
  Task<void> wait_a() { co_await a.wait(); }
  Task<void> wait_b() { co_await b.wait(); }
  void wake_both() {
    a.notify();
    b.notify();
  }
  Task<int> left() {
    int n = 0;
    if ((co_await with_timeout(0us, a.wait())).ok()) ++n;
    if ((co_await with_timeout(0us, b.wait())).ok()) ++n;
    co_return n;
  }
};

struct ChannelPair {
  std::pair<Sender<int>, Receiver<int>> a = unbounded_channel<int>(), b = unbounded_channel<int>();
  Task<void> wait_a() { (void)co_await a.second.recv(); }
  Task<void> wait_b() { (void)co_await b.second.recv(); }
  void wake_both() {
    (void)a.first.try_send(1);
    (void)b.first.try_send(2);
  }
  Task<int> left() { co_return (a.second.try_recv() ? 1 : 0) + (b.second.try_recv() ? 1 : 0); }
};

template <class Pair>
Task<void> wake_after_yields(Pair& p) {
  for (int k = 0; k < 3; ++k) co_await yield_now();
  p.wake_both();
}

template <class Pair>
Task<int> lost_in_races(int rounds) {
  auto ex = co_await this_executor();
  int lost = 0;
  for (int i = 0; i < rounds; ++i) {
    Pair p;
    spawn(ex, wake_after_yields(p));
    auto [order, ea, eb] = co_await boost::asio::experimental::make_parallel_group(
                               boost::asio::co_spawn(ex, p.wait_a(), boost::asio::deferred),
                               boost::asio::co_spawn(ex, p.wait_b(), boost::asio::deferred))
                               .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    const int taken = (ea ? 0 : 1) + (eb ? 0 : 1);
    const int left = co_await p.left();
    if (taken + left != 2) ++lost;
  }
  co_return lost;
}

TEST(HandBack, AWaitWokenAndCancelledBeforeItResumesGivesItsWakeBack) {
  constexpr int kRounds = 3000;
  EXPECT_EQ(run_here<int>([] { return lost_in_races<SemaphorePair>(kRounds); }), 0);
  EXPECT_EQ(run_here<int>([] { return lost_in_races<EventPair>(kRounds); }), 0);
  EXPECT_EQ(run_here<int>([] { return lost_in_races<ChannelPair>(kRounds); }), 0);
}

}  // namespace
}  // namespace tavrix::rt
