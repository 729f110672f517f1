#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::hold;
using testing::kNever;
using testing::yield_now;

// The frames' end, counted from their destructors, whatever ends them.
struct EndCount {
  std::atomic<int>* n;
  ~EndCount() { ++*n; }
};

Task<void> wait_in_channel(Receiver<int>& rx, std::atomic<int>& ended) {
  EndCount c{&ended};
  (void)co_await rx.recv();
  ADD_FAILURE() << "the receive ended without a cancellation";
}

Task<void> wait_in_sleep(std::atomic<int>& ended) {
  EndCount c{&ended};
  co_await sleep_for(kNever);
  ADD_FAILURE() << "the sleep ended without a cancellation";
}

Task<void> wait_in_lock(Mutex& m, std::atomic<int>& ended) {
  EndCount c{&ended};
  auto g = co_await m.lock();
  ADD_FAILURE() << "the lock was taken without a cancellation";
}

Task<void> fail_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  throw std::runtime_error("the reader broke");
}

TEST(TaskGroup, AFailedTaskEndsItsGroupAndNotTheProgram) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  Mutex m;
  auto held = m.try_lock();
  std::atomic<int> ended{0};
  std::vector<std::string> reported;
  TaskGroup group(rt.executor(), [&](const TaskFailure& f) {
    EXPECT_TRUE(rt.in_loop_thread());
    reported.push_back(f.what);
  });
  group.spawn(wait_in_channel(rx, ended));
  group.spawn(wait_in_sleep(ended));
  group.spawn(wait_in_lock(m, ended));
  group.spawn(fail_after(5ms));
  auto r = rt.block_on(group.wait());
  CO_ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what, "the reader broke");
  EXPECT_THROW(std::rethrow_exception(r.error().error), std::runtime_error);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(reported, std::vector<std::string>{"the reader broke"});
  EXPECT_TRUE(group.cancelled());
  EXPECT_EQ(group.running(), 0u);
  // What the cancelled tasks waited on is whole: no item or lock was taken.
  EXPECT_TRUE(tx.try_send(7).ok());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(7));
  held.reset();
  EXPECT_TRUE(m.try_lock().has_value());
  // The loop goes on for everybody else.
  EXPECT_EQ(rt.block_on(hold([]() -> Task<int> {
              co_await sleep_for(1ms);
              co_return 3;
            })),
            3);
}

TEST(TaskGroup, CancelEndsEveryTaskAndWaitSeesNoFailure) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  Mutex m;
  auto held = m.try_lock();
  std::atomic<int> ended{0};
  TaskGroup group(rt.executor());
  group.spawn(wait_in_channel(rx, ended));
  group.spawn(wait_in_sleep(ended));
  group.spawn(wait_in_lock(m, ended));
  rt.block_on(hold([]() -> Task<void> { co_await yield_now(); }));
  EXPECT_EQ(group.running(), 3u);
  std::thread other([&] { group.cancel(); });  // from any thread
  other.join();
  auto r = rt.block_on(group.wait());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(group.failure().has_value());
}

// A task may catch its cancellation and finish a clean-up that waits; the
// group waits for that too.
TEST(TaskGroup, WaitIncludesACancelledTasksCleanUp) {
  Runtime rt;
  std::atomic<bool> cleaned{false};
  TaskGroup group(rt.executor());
  group.spawn(hold([&]() -> Task<void> {
    try {
      co_await sleep_for(kNever);
    } catch (const boost::system::system_error&) {
    }
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await sleep_for(20ms);
    cleaned = true;
  }));
  rt.block_on(hold([&]() -> Task<void> {
    co_await yield_now();
    group.cancel();
    auto r = co_await group.wait();
    EXPECT_TRUE(r.ok());
  }));
  EXPECT_TRUE(cleaned.load());
}

TEST(TaskGroup, ACancelledGroupRefusesNewTasks) {
  Runtime rt;
  TaskGroup group(rt.executor());
  group.cancel();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.spawn(hold([&]() -> Task<void> {
    ran = true;
    co_return;
  })));
  EXPECT_TRUE(rt.block_on(group.wait()).ok());
  EXPECT_FALSE(ran.load());
}

// A task that cancels its own group (a session closing itself) ends at its
// next wait, and spawns made from the loop start before it.
TEST(TaskGroup, ATaskMayCancelItsOwnGroup) {
  Runtime rt;
  std::atomic<int> ended{0};
  std::atomic<bool> went_on{false};
  TaskGroup group(rt.executor());
  group.spawn(wait_in_sleep(ended));
  group.spawn(hold([&]() -> Task<void> {
    co_await yield_now();
    group.cancel();
    co_await yield_now();
    went_on = true;
  }));
  EXPECT_TRUE(rt.block_on(group.wait()).ok());
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(went_on.load());
}

TEST(TaskGroup, WaitOnAnIdleGroupEndsAtOnce) {
  Runtime rt;
  TaskGroup group(rt.executor());
  EXPECT_TRUE(rt.block_on(group.wait()).ok());
  group.spawn(hold([]() -> Task<void> { co_await sleep_for(1ms); }));
  EXPECT_TRUE(rt.block_on(group.wait()).ok());
  EXPECT_EQ(group.running(), 0u);
  EXPECT_FALSE(group.cancelled());  // ending its tasks does not close a group
  EXPECT_TRUE(group.spawn(hold([]() -> Task<void> { co_return; })));
  EXPECT_TRUE(rt.block_on(group.wait()).ok());
}

// wait() itself is cancellable: a time-out around it leaves the group alone.
TEST(TaskGroup, ATimedOutWaitLeavesTheGroupRunning) {
  Runtime rt;
  std::atomic<int> ended{0};
  TaskGroup group(rt.executor());
  group.spawn(wait_in_sleep(ended));
  auto r = rt.block_on(with_timeout(5ms, group.wait()));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(group.running(), 1u);
  group.cancel();
  EXPECT_TRUE(rt.block_on(group.wait()).ok());
  EXPECT_EQ(ended.load(), 1);
}

TEST(TaskGroup, DroppingTheGroupCancelsItsTasks) {
  Runtime rt;
  std::atomic<int> ended{0};
  {
    TaskGroup group(rt.executor());
    group.spawn(wait_in_sleep(ended));
    rt.block_on(hold([]() -> Task<void> { co_await yield_now(); }));
  }
  rt.block_on(hold([&]() -> Task<void> {
    for (int i = 0; i < 100 && ended.load() == 0; ++i) co_await sleep_for(1ms);
  }));
  EXPECT_EQ(ended.load(), 1);
}

// Tasks spawned from many threads while the group is cancelled: every one
// either never starts or is counted until it ends; nothing is left running.
TEST(TaskGroup, SpawnsRacingACancelAllEnd) {
  Runtime rt;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0}, ended{0};
    TaskGroup group(rt.executor());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i)
          (void)group.spawn(hold([&]() -> Task<void> {
            ++started;
            co_await wait_in_sleep(ended);
          }));
      });
    }
    std::thread canceller([&] { group.cancel(); });
    for (auto& th : threads) th.join();
    canceller.join();
    EXPECT_TRUE(rt.block_on(group.wait()).ok());
    EXPECT_EQ(group.running(), 0u);
    EXPECT_LE(ended.load(), started.load());
  }
}

}  // namespace
}  // namespace tavrix::rt
