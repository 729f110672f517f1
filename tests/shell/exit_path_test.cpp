// The exit path's bounded wait on a real runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tavrix/shell/exit_path.hpp"

namespace tavrix::shell {
namespace {

using namespace std::chrono_literals;

TEST(ExitPath, FinishedWorkEndsTheWait) {
  rt::Runtime runtime;
  std::atomic<bool> ran = false;
  auto outcome = run_exit_work(
      runtime,
      [&]() -> rt::Task<void> {
        co_await rt::sleep_for(1ms);
        ran = true;
      },
      60s);  // never reached: the work ends first
  EXPECT_EQ(outcome, ExitOutcome::done);
  EXPECT_TRUE(ran);
}

TEST(ExitPath, StuckWorkIsLeftAtTheLimit) {
  rt::Event never;        // a command that never lets go of the host
  rt::Runtime runtime;    // stopped before `never` goes away
  auto outcome = run_exit_work(runtime, [&]() -> rt::Task<void> { co_await never.wait(); }, 50ms);
  EXPECT_EQ(outcome, ExitOutcome::timed_out);
}

}  // namespace
}  // namespace tavrix::shell
