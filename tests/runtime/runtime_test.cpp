#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "test_support.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

using namespace std::chrono_literals;
using testing::DropFlag;
using testing::hold;
using testing::kNever;

TEST(Runtime, BlockOnFromForeignThreadsRunsOnTheLoop) {
  Runtime rt;
  EXPECT_FALSE(rt.in_loop_thread());
  std::vector<std::thread> threads;
  std::atomic<int> on_loop{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int v = rt.block_on(hold([&, t]() -> Task<int> {
        co_await sleep_for(100us);
        if (rt.in_loop_thread()) ++on_loop;
        co_return t * 10;
      }));
      EXPECT_EQ(v, t * 10);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(on_loop.load(), 4);
}

TEST(Runtime, BlockOnRethrowsWhatEscapesTheTask) {
  Runtime rt;
  EXPECT_THROW(rt.block_on(hold([]() -> Task<void> {
                 co_await sleep_for(0s);
                 throw std::runtime_error("task failed");
               })),
               std::runtime_error);
}

TEST(Runtime, BlockingRunsOffTheLoopAndResumesOnIt) {
  Runtime rt(RuntimeOptions{.max_blocking_threads = 2});
  struct Seen {
    bool fn_on_loop = true;
    bool resumed_on_loop = false;
    std::thread::id fn_thread;
  };
  auto seen = rt.block_on(hold([&]() -> Task<Seen> {
    Seen s;
    int v = co_await blocking([&] {
      s.fn_on_loop = rt.in_loop_thread();
      s.fn_thread = std::this_thread::get_id();
      return 3;
    });
    EXPECT_EQ(v, 3);
    s.resumed_on_loop = rt.in_loop_thread();
    // Exceptions come back into the coroutine.
    bool caught = false;
    try {
      co_await blocking([] { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    co_return s;
  }));
  EXPECT_FALSE(seen.fn_on_loop);
  EXPECT_TRUE(seen.resumed_on_loop);
  EXPECT_NE(seen.fn_thread, std::this_thread::get_id());
}

// Blocking work does not stall the loop: a second coroutine keeps running
// while the first waits on its blocking call.
TEST(Runtime, LoopKeepsRunningDuringBlockingWork) {
  Runtime rt;
  auto [tx, rx] = oneshot<int>();
  auto r = rt.block_on(hold([&]() -> Task<int> {
    auto ex = co_await this_executor();
    auto [go_tx, go_rx] = oneshot<bool>();
    spawn(ex, hold([tx = std::move(tx), go_tx = std::move(go_tx)]() mutable -> Task<void> {
            co_await sleep_for(100us);
            (void)std::move(go_tx).send(true);  // released from the loop
            (void)std::move(tx).send(1);
          }));
    auto* go = &go_rx;
    int b = co_await blocking([&rt, go] {
      // Waits, off the loop, for something only the loop can do.
      for (;;) {
        if (go->try_recv()) return 2;
        std::this_thread::sleep_for(50us);
        (void)rt;
      }
    });
    auto a = co_await rx.recv();
    co_return b + (a.ok() ? *a : 100);
  }));
  EXPECT_EQ(r, 3);
}

// Releases its callers once `need` of them are inside at the same time; a
// caller that waits 30 s in vain reports it (a failure, not a hang).
class Gate {
 public:
  explicit Gate(int need) : need_(need) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    bool all = cv_.wait_for(lock, 30s, [&] { return inside_ >= need_ || released_; });
    released_ = true;  // once open, it stays open
    return all;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inside_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int need_, inside_ = 0, peak_ = 0;
  bool released_ = false;
};

// Runs `n` blocking calls at once, each from its own block_on; 1 for each
// call whose gate opened (one element per caller: vector<bool> would share
// bits between threads).
std::vector<char> blocking_calls_at_once(Runtime& rt, int n, Gate& gate) {
  std::vector<char> opened(static_cast<std::size_t>(n));
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      opened[static_cast<std::size_t>(i)] = rt.block_on(hold([&]() -> Task<bool> {
        auto work = [&] {
          bool ok = gate.arrive_and_wait();
          gate.leave();
          return ok;
        };
        co_return co_await blocking(std::move(work));
      }));
    });
  }
  for (auto& t : callers) t.join();
  return opened;
}

// Long blocking calls (a sign-in wait takes minutes) never hold up others:
// the pool grows to run them all at once.
TEST(Runtime, BlockingCallsBeyondAnyFixedCountRunAtOnce) {
  Runtime rt;
  Gate gate(8);
  auto opened = blocking_calls_at_once(rt, 8, gate);
  for (char o : opened) EXPECT_TRUE(o);
  EXPECT_EQ(gate.peak(), 8);
}

// Past the cap, work waits its turn and still all of it runs.
TEST(Runtime, BlockingWorkPastTheCapQueues) {
  Runtime rt(RuntimeOptions{.max_blocking_threads = 2});
  Gate gate(2);
  auto opened = blocking_calls_at_once(rt, 6, gate);
  EXPECT_EQ(opened.size(), 6u);
  for (char o : opened) EXPECT_TRUE(o);
  EXPECT_EQ(gate.peak(), 2);
  EXPECT_LE(detail::blocking_service(rt.executor()).thread_count(), 2u);
}

// Idle threads end after the keep-alive; new work starts new ones.
TEST(Runtime, IdleBlockingThreadsEnd) {
  Runtime rt(RuntimeOptions{.blocking_keep_alive = 20ms});
  auto& pool = detail::blocking_service(rt.executor());
  for (int round = 0; round < 2; ++round) {
    Gate gate(4);
    auto opened = blocking_calls_at_once(rt, 4, gate);
    for (char o : opened) EXPECT_TRUE(o);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

TEST(Runtime, PostRunsOnTheLoop) {
  Runtime rt;
  auto [tx, rx] = oneshot<bool>();
  std::thread t([&rt, tx = std::move(tx)]() mutable {
    rt.post([&rt, tx = std::make_shared<OneshotSender<bool>>(std::move(tx))] {
      (void)std::move(*tx).send(rt.in_loop_thread());
    });
  });
  t.join();
  auto r = rt.block_on(hold([&]() -> Task<Result<bool, RecvError>> { co_return co_await rx.recv(); }));
  CO_ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// Tasks still waiting when the runtime goes away are dropped: their frames
// are destroyed (nothing leaks, nothing runs on after the loop is gone).
TEST(Runtime, DestructionDropsWaitingTasks) {
  std::atomic<bool> dropped_chan{false}, dropped_mutex{false}, dropped_sleep{false};
  auto [tx, rx] = unbounded_channel<int>();  // outlives the runtime
  Mutex m;
  std::optional<Mutex::Guard> held = m.try_lock();
  {
    Runtime rt;
    rt.spawn(hold([&]() -> Task<void> {
      DropFlag f{&dropped_chan};
      co_await rx.recv();
    }));
    rt.spawn(hold([&]() -> Task<void> {
      DropFlag f{&dropped_mutex};
      auto g = co_await m.lock();
    }));
    rt.spawn(hold([&]() -> Task<void> {
      DropFlag f{&dropped_sleep};
      co_await sleep_for(kNever);
    }));
    // Make sure all three are waiting before the runtime ends.
    rt.block_on(hold([]() -> Task<void> {
      for (int i = 0; i < 5; ++i) co_await sleep_for(0s);
    }));
  }
  EXPECT_TRUE(dropped_chan.load());
  EXPECT_TRUE(dropped_mutex.load());
  EXPECT_TRUE(dropped_sleep.load());
  // The primitives still work after their waiters were dropped.
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  held.reset();
  EXPECT_TRUE(m.try_lock().has_value());
}

// A task waiting for blocking work when the runtime goes away: destruction
// waits for the work to return, and the task's frame is gone afterwards
// (dropped, or finished if the loop got to it first) without touching a dead
// loop.
TEST(Runtime, DestructionWaitsForRunningBlockingWork) {
  std::atomic<bool> work_done{false}, task_dropped{false};
  {
    Runtime rt;
    auto [started_tx, started_rx] = oneshot<bool>();
    auto started = std::make_shared<OneshotSender<bool>>(std::move(started_tx));
    rt.spawn(hold([&, started]() -> Task<void> {
      DropFlag f{&task_dropped};
      auto work = [&, started] {
        (void)std::move(*started).send(true);
        std::this_thread::sleep_for(5ms);
        work_done = true;
      };
      co_await blocking(std::move(work));
    }));
    auto r = rt.block_on(hold([&]() -> Task<Result<bool, RecvError>> { co_return co_await started_rx.recv(); }));
    EXPECT_TRUE(r.ok());
  }
  EXPECT_TRUE(work_done.load());
  EXPECT_TRUE(task_dropped.load());
}

// Work still queued behind a busy pool when the runtime goes away never runs
// and its task never resumes: its frame is dropped without touching the dead
// loop. The running work holds its thread until shutdown has begun, so the
// rest is surely still queued then.
TEST(Runtime, DestructionDropsQueuedBlockingWork) {
  std::atomic<int> queued_ran{0}, resumed{0};
  std::atomic<bool> saw_shutdown{false};
  std::atomic<bool> dropped[3] = {false, false, false};
  {
    Runtime rt(RuntimeOptions{.max_blocking_threads = 1});
    auto& pool = detail::blocking_service(rt.executor());
    auto [started_tx, started_rx] = oneshot<bool>();
    auto started = std::make_shared<OneshotSender<bool>>(std::move(started_tx));
    for (int i = 0; i < 3; ++i) {
      rt.spawn(hold([&, started, i]() -> Task<void> {
        DropFlag f{&dropped[i]};
        auto work = [&, started, i] {
          if (i != 0) {
            ++queued_ran;
            return;
          }
          (void)std::move(*started).send(true);
          const auto deadline = std::chrono::steady_clock::now() + 30s;
          while (!pool.shutting_down() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
          saw_shutdown = pool.shutting_down();
        };
        co_await blocking(std::move(work));
        ++resumed;
      }));
    }
    auto r = rt.block_on(hold([&]() -> Task<Result<bool, RecvError>> { co_return co_await started_rx.recv(); }));
    EXPECT_TRUE(r.ok());
  }
  EXPECT_TRUE(saw_shutdown.load());
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(resumed.load(), 0);
  for (auto& d : dropped) EXPECT_TRUE(d.load());
}

// A pool whose thread starts fail after `successes` of them.
struct FlakyStarts {
  int successes;
  std::atomic<int> attempts{0};
  std::mutex mu;
  std::condition_variable cv;
  bool refused = false;

  detail::BlockingService::StartThread starter() {
    return [this](std::function<void()> body) {
      if (attempts++ < successes) return std::thread(std::move(body));
      {
        std::lock_guard lock(mu);
        refused = true;
      }
      cv.notify_all();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  }
  bool wait_refused() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return refused; });
  }
};

struct BlockingOutcome {
  bool ran = false;
  bool failed_to_start = false;
  bool finished = false;
};

Task<void> blocking_outcome(FlakyStarts& starts, bool first, BlockingOutcome& out) {
  auto work = [&] {
    out.ran = true;
    // The first call holds its thread until the next one found no thread
    // to start, so that one is queued behind it.
    if (first) return starts.wait_refused();
    return true;
  };
  try {
    EXPECT_TRUE(co_await blocking(std::move(work)));
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    out.failed_to_start = true;
  }
  out.finished = true;
}

// A failed thread start never loses work: it waits for a running thread, and
// with no thread at all the waiting task gets the error.
TEST(Runtime, BlockingWorkSurvivesAFailedThreadStart) {
  struct Case {
    const char* name;
    int successes;
    int calls;
    BlockingOutcome want[2];
  };
  const Case cases[] = {
      {"no thread can start", 0, 1, {{false, true, true}, {}}},
      {"second start fails while the first thread runs", 1, 2, {{true, false, true}, {true, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyStarts starts{c.successes};
    BlockingOutcome got[2];
    {
      boost::asio::io_context io(1);
      boost::asio::make_service<detail::BlockingService>(io, 4, 30s, starts.starter());
      for (int i = 0; i < c.calls; ++i)
        boost::asio::co_spawn(io, blocking_outcome(starts, i == 0 && c.calls > 1, got[i]), boost::asio::detached);
      io.run();
    }
    for (int i = 0; i < c.calls; ++i) {
      EXPECT_EQ(got[i].ran, c.want[i].ran) << i;
      EXPECT_EQ(got[i].failed_to_start, c.want[i].failed_to_start) << i;
      EXPECT_EQ(got[i].finished, c.want[i].finished) << i;
    }
  }
}

// Blocking work that posts and spawns while its runtime is being destroyed
// finds it whole; what it hands over is dropped, never run.
TEST(Runtime, BlockingWorkMayPostWhileTheRuntimeEnds) {
  std::atomic<bool> posted_ran{false}, spawned_ran{false}, work_done{false};
  {
    auto rt = std::make_unique<Runtime>();
    auto [started_tx, started_rx] = oneshot<bool>();
    auto started = std::make_shared<OneshotSender<bool>>(std::move(started_tx));
    Runtime* runtime = rt.get();
    rt->spawn(hold([&, started, runtime]() -> Task<void> {
      auto work = [&, started, runtime] {
        (void)std::move(*started).send(true);
        std::this_thread::sleep_for(50ms);  // the destruction has begun by now
        runtime->post([&] { posted_ran = true; });
        runtime->spawn(hold([&]() -> Task<void> {
          spawned_ran = true;
          co_return;
        }));
        work_done = true;
      };
      co_await blocking(std::move(work));
    }));
    auto r = rt->block_on(hold([&]() -> Task<Result<bool, RecvError>> { co_return co_await started_rx.recv(); }));
    EXPECT_TRUE(r.ok());
    rt.reset();
  }
  EXPECT_TRUE(work_done.load());
  EXPECT_FALSE(posted_ran.load());
  EXPECT_FALSE(spawned_ran.load());
}

Task<void> wait_for_one(Receiver<int>& rx) { (void)co_await rx.recv(); }

// Foreign threads keep sending while the runtime is destroyed: a wake-up
// that races the teardown either reaches the loop before it ends or finds
// the waiter already dropped; it never touches a runtime that is gone.
TEST(Runtime, ForeignSendsWhileTheRuntimeEndsAreSafe) {
  constexpr int kWaiters = 256;
  for (int round = 0; round < 20; ++round) {
    std::vector<Sender<int>> txs;
    std::vector<Receiver<int>> rxs;
    for (int i = 0; i < kWaiters; ++i) {
      auto [tx, rx] = unbounded_channel<int>();
      txs.push_back(std::move(tx));
      rxs.push_back(std::move(rx));
    }
    std::atomic<bool> ending{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&, t] {
        while (!ending) std::this_thread::yield();
        for (int i = t; i < kWaiters; i += 2) (void)txs[i].try_send(i);
      });
    }
    {
      Runtime rt;
      for (auto& rx : rxs) rt.spawn(wait_for_one(rx));
      auto& pool = detail::blocking_service(rt.executor());
      // Blocking work that sees the destruction begin lets the senders go.
      std::promise<void> started;
      rt.spawn(hold([&]() -> Task<void> {
        auto work = [&] {
          started.set_value();
          while (!pool.shutting_down()) std::this_thread::yield();
          ending = true;
        };
        co_await blocking(std::move(work));
      }));
      started.get_future().wait();
    }
    for (auto& s : senders) s.join();
  }
}

// block_on() on a stopped loop fails at once, and so does one that was
// waiting when the loop stopped: the task will never end.
TEST(Runtime, BlockOnFailsOnceTheLoopHasStopped) {
  Runtime rt;
  std::promise<void> waiting;
  auto waiting_f = waiting.get_future();
  std::thread caller([&] {
    EXPECT_THROW(rt.block_on(hold([&]() -> Task<void> {
                   waiting.set_value();
                   co_await sleep_for(kNever);
                 })),
                 RuntimeStopped);
  });
  waiting_f.wait();
  rt.stop();
  caller.join();
  EXPECT_TRUE(rt.stopped());
  EXPECT_THROW(rt.block_on(hold([]() -> Task<int> { co_return 1; })), RuntimeStopped);
}

TEST(RunHere, ReturnsTheResultAndUsesAHelperThreadForBlockingWork) {
  const auto caller = std::this_thread::get_id();
  auto r = run_here<int>([caller]() -> Task<int> {
    auto other = co_await blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(other, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return 9;
  });
  EXPECT_EQ(r, 9);
}

// A receive fed only by a foreign thread keeps the single-threaded loop
// alive; tasks left running when the main task ends are dropped.
TEST(RunHere, WaitsForForeignSendsAndDropsLeftoverTasks) {
  std::atomic<bool> leftover_dropped{false};
  auto [never_tx, never_rx_init] = unbounded_channel<int>();  // stays open
  auto never_rx = std::make_shared<Receiver<int>>(std::move(never_rx_init));
  std::thread t;
  auto r = run_here<int>([&]() -> Task<int> {
    auto [tx, rx] = unbounded_channel<int>();
    // co_await and a temporary with a destructor in one full-expression
    // trip a g++ 12 coroutine bug (the temporary is destroyed twice): keep
    // them apart.
    auto ex = co_await this_executor();
    spawn(ex, hold([&leftover_dropped, never_rx]() -> Task<void> {
            DropFlag f{&leftover_dropped};
            co_await never_rx->recv();
          }));
    t = std::thread([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      (void)tx.try_send(4);
    });
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  });
  t.join();
  EXPECT_EQ(r, 4);
  EXPECT_TRUE(leftover_dropped.load());
  // The channel it waited on is intact.
  EXPECT_TRUE(never_tx.try_send(1).ok());
  EXPECT_EQ(never_rx->try_recv(), std::optional<int>(1));
}

}  // namespace
}  // namespace tavrix::rt
