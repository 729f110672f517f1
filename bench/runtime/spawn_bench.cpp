// How long a child's start holds the loop thread: spawn() called on the loop
// for a small and for large executables (the agent CLIs are large). Only the
// spawn is timed; killing and reaping the child is not.
//   SPAWN_BENCH_PROGRAMS: colon-separated executables (default: /bin/true,
//   /usr/bin/node and /usr/lib/chromium/chromium, those that exist).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tavrix/process/process.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace rt = tavrix::rt;
namespace tp = tavrix::process;

namespace {

// The spawn's own time on the loop, in seconds; the child is killed and
// reaped after it, outside the measurement.
rt::Task<double> timed_spawn(const tp::SpawnSpec& spec) {
  auto ex = co_await rt::this_executor();
  const auto start = std::chrono::steady_clock::now();
  auto child = tp::spawn(ex, spec);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!child) co_return -1.0;
  child->kill_group();
  (void)co_await child->wait();
  co_return took;
}

void BM_SpawnOnLoop(benchmark::State& state, std::string program) {
  rt::Runtime runtime;
  tp::SpawnSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  double longest = 0;
  for (auto _ : state) {
    const double took = runtime.block_on(timed_spawn(spec));
    if (took < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    state.SetIterationTime(took);
    longest = std::max(longest, took);
  }
  state.counters["longest_us"] = longest * 1e6;
}

std::vector<std::string> programs() {
  const char* env = std::getenv("SPAWN_BENCH_PROGRAMS");
  std::string list = env ? env : "/bin/true:/usr/bin/node:/usr/lib/chromium/chromium";
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string p; std::getline(in, p, ':');)
    if (!p.empty() && ::access(p.c_str(), X_OK) == 0) out.push_back(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  tp::ignore_sigpipe();
  for (const auto& p : programs())
    benchmark::RegisterBenchmark(("BM_SpawnOnLoop/" + p).c_str(), BM_SpawnOnLoop, p)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(200);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
