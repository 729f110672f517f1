// Throughput of the kit's hot paths: channel hand-off on the loop, items
// from a foreign thread, mutex hand-over and timed receives; and fairness: a
// timer's tick rate while a foreign thread floods a channel of the loop, as
// a share of its rate without the flood.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrix/runtime/runtime.hpp"

namespace rt = tavrix::rt;

namespace {

template <class F>
auto hold(F f) -> decltype(f()) {
  co_await f();
}

rt::Task<void> produce(rt::Sender<int> tx, int n) {
  for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

// Producer and consumer coroutines on one loop, through a small bounded
// channel (every item crosses a suspension of one side or the other).
void BM_ChannelOnLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    rt::run_here<void>([n]() -> rt::Task<void> {
      auto [tx, rx] = rt::channel<int>(16);
      auto ex = co_await rt::this_executor();
      rt::spawn(ex, produce(std::move(tx), n));
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      benchmark::DoNotOptimize(sum);
    });
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelOnLoop)->Arg(10000);

// A foreign thread try_sends into an unbounded channel; the loop receives.
void BM_ChannelFromForeignThread(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rt::Runtime runtime;
  for (auto _ : state) {
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::thread producer([tx = std::move(tx), n]() mutable {
      for (int i = 0; i < n; ++i) (void)tx.try_send(i);
    });
    long sum = runtime.block_on(hold([&]() -> rt::Task<long> {
      long s = 0;
      while (auto v = co_await rx.recv()) s += *v;
      co_return s;
    }));
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelFromForeignThread)->Arg(10000)->UseRealTime();

rt::Task<void> contend(rt::Mutex& m, int n, long& counter) {
  auto ex = co_await rt::this_executor();
  for (int i = 0; i < n; ++i) {
    auto g = co_await m.lock();
    // Let the other contenders queue up behind the holder.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    ++counter;
  }
}

// Four coroutines take turns on one mutex, each holding it across a wait.
void BM_MutexHandOver(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long counter = 0;
    rt::run_here<void>([&]() -> rt::Task<void> {
      rt::Mutex m;
      auto ex = co_await rt::this_executor();
      for (int t = 0; t < 3; ++t) rt::spawn(ex, contend(m, n, counter));
      co_await contend(m, n, counter);
      while (counter < 4L * n) co_await rt::sleep_for(std::chrono::microseconds(50));
    });
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations() * 4 * n);
}
BENCHMARK(BM_MutexHandOver)->Arg(2000);

// A receive under a deadline that is met at once: the cost of with_timeout.
void BM_TimedRecv(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    rt::run_here<void>([n]() -> rt::Task<void> {
      auto [tx, rx] = rt::unbounded_channel<int>();
      for (int i = 0; i < n; ++i) {
        (void)tx.try_send(i);
        auto r = co_await rt::with_timeout(std::chrono::seconds(5), rx.recv());
        benchmark::DoNotOptimize(r);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimedRecv)->Arg(2000);


rt::Task<void> drain(rt::Receiver<int> rx) {
  while (auto v = co_await rx.recv()) benchmark::DoNotOptimize(*v);
}

rt::Task<void> tick_until(std::atomic<bool>& stop, std::atomic<int>& ticks, std::atomic<bool>& ended) {
  while (!stop) {
    co_await rt::sleep_for(std::chrono::milliseconds(1));
    ++ticks;
  }
  ended = true;
}

// Ticks of a 1 ms timer on the loop during `window`, measured from outside
// the loop, while a foreign thread keeps a channel that the loop drains full
// (or not).
int ticks_in(rt::Runtime& runtime, std::chrono::milliseconds window, bool flood) {
  auto [tx, rx] = rt::channel<int>(1 << 14);
  std::atomic<bool> stop{false}, ticker_ended{false};
  std::atomic<int> ticks{0};
  std::thread flooder;
  if (flood) {
    flooder = std::thread([&stop, tx = std::move(tx)]() mutable {
      while (!stop) (void)tx.try_send(1);
    });
  } else {
    tx.close();
  }
  runtime.spawn(drain(std::move(rx)));
  runtime.spawn(tick_until(stop, ticks, ticker_ended));
  std::this_thread::sleep_for(window);
  const int seen = ticks.load();
  stop = true;
  if (flooder.joinable()) flooder.join();
  while (!ticker_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return seen;
}

void BM_TimerDuringFlood(benchmark::State& state) {
  const std::chrono::milliseconds window(state.range(0));
  rt::Runtime runtime;
  double quiet = 0, flooded = 0;
  for (auto _ : state) {
    quiet += ticks_in(runtime, window, false);
    flooded += ticks_in(runtime, window, true);
  }
  state.counters["quiet_ticks"] = benchmark::Counter(quiet, benchmark::Counter::kAvgIterations);
  state.counters["flood_ticks"] = benchmark::Counter(flooded, benchmark::Counter::kAvgIterations);
  state.counters["tick_share"] = quiet > 0 ? flooded / quiet : 0;
}
BENCHMARK(BM_TimerDuringFlood)->Arg(300)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
