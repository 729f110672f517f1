// The kit on the asynchronous runtime: cancelled waits, and children dropped
// from threads other than the loop's.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tavrix/process/process.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace {

namespace rt = tavrix::rt;
namespace tp = tavrix::process;
using namespace std::chrono_literals;

const bool sigpipe_ignored = (tp::ignore_sigpipe(), true);

tp::SpawnSpec shell(std::string script) {
  tp::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  return spec;
}

// Whether `pid` is still a child of ours (running or a zombie), without reaping it.
bool still_our_child(int pid) {
  siginfo_t si{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool reaped_soon(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!still_our_child(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(OnRuntime, TimedOutWaitLeavesTheChildWaitable) {
  ASSERT_TRUE(sigpipe_ignored);
  rt::Runtime runtime;
  auto child = tp::spawn(runtime.executor(), shell("exec sleep 1000"));
  ASSERT_TRUE(child.ok());
  auto [timed_out, status] = runtime.block_on([](tp::Child& c) -> rt::Task<std::pair<bool, tp::ExitStatus>> {
    auto first = co_await rt::with_timeout(10ms, c.wait());
    c.kill_group();
    auto second = co_await c.wait();
    co_return std::pair{!first.ok(), second};
  }(*child));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(status.signal, SIGKILL);
}

rt::Task<std::pair<bool, tp::ExitStatus>> time_out_exited_then_kill(tp::Child& c) {
  auto first = co_await rt::with_timeout(10ms, c.exited());
  c.kill_group();
  auto second = co_await c.exited();
  co_return std::pair{!first.ok(), second};
}

TEST(OnRuntime, TimedOutExitedLeavesTheChildAsItWas) {
  rt::Runtime runtime;
  auto child = tp::spawn(runtime.executor(), shell("exec sleep 1000"));
  ASSERT_TRUE(child.ok());
  auto [timed_out, status] = runtime.block_on(time_out_exited_then_kill(*child));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(child->reaped());
  EXPECT_TRUE(still_our_child(child->pid()));
  EXPECT_EQ(runtime.block_on(child->wait()), status);
}

TEST(OnRuntime, TimedOutLineReadLosesNothing) {
  rt::Runtime runtime;
  auto spec = shell("read x; echo first; echo \"$x\"");
  spec.stdin_mode = tp::StdinMode::pipe;
  auto child = tp::spawn(runtime.executor(), spec);
  ASSERT_TRUE(child.ok());
  auto got = runtime.block_on([](tp::PipeWriter in, tp::LineReader lines) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    // Nothing is written before the child has its input, so this must time out.
    auto early = co_await rt::with_timeout(10ms, lines.next());
    got.push_back(early.ok() ? "<no time-out>" : "<timed out>");
    if (!(co_await in.write_all("hello\n")).ok()) co_return got;
    for (;;) {
      auto line = co_await lines.next();
      if (!line || !*line) break;
      got.push_back(**line);
    }
    co_return got;
  }(*child->take_stdin(), tp::LineReader(*child->take_stdout(), 1024)));
  EXPECT_EQ(got, (std::vector<std::string>{"<timed out>", "first", "hello"}));
}

TEST(OnRuntime, ChildDroppedOnAnotherThreadIsReapedOnTheLoop) {
  rt::Runtime runtime;
  std::vector<int> pids;
  {
    std::vector<tp::Child> children;
    for (int i = 0; i < 8; ++i) {
      auto child = tp::spawn(runtime.executor(), shell("exec sleep 1000"));
      ASSERT_TRUE(child.ok());
      pids.push_back(child->pid());
      children.push_back(std::move(*child));
    }
    // Some are being waited for on the loop while they are dropped here.
    for (int i = 0; i < 4; ++i) {
      runtime.spawn([](tp::Task<tp::ExitStatus> w) -> rt::Task<void> { (void)co_await std::move(w); }(
          children[static_cast<std::size_t>(i)].wait()));
    }
  }
  for (int pid : pids) EXPECT_TRUE(reaped_soon(pid)) << pid;
}

rt::Task<void> supervise(tp::Child child) { (void)co_await child.wait(); }

// A task still waiting for its child when the runtime ends: the child is
// killed and reaped with the task, though the wait left the pidfd
// non-blocking (a blocking waitid on it answers EAGAIN while the child runs).
TEST(OnRuntime, ChildStillWaitedForWhenTheRuntimeEndsIsReaped) {
  std::vector<int> pids;
  {
    rt::Runtime runtime;
    for (int i = 0; i < 4; ++i) {
      auto child = tp::spawn(runtime.executor(), shell("exec sleep 1000"));
      ASSERT_TRUE(child.ok());
      pids.push_back(child->pid());
      runtime.spawn(supervise(std::move(*child)));
    }
    // The waits are armed before the runtime goes.
    runtime.block_on([]() -> rt::Task<void> {
      for (int i = 0; i < 5; ++i) co_await rt::sleep_for(0s);
    }());
  }
  for (int pid : pids) EXPECT_FALSE(still_our_child(pid)) << pid;
}

TEST(OnRuntime, ChildDroppedAfterTheLoopStoppedIsStillReaped) {
  int pid = -1;
  {
    rt::Runtime runtime;
    auto child = tp::spawn(runtime.executor(), shell("exec sleep 1000"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    runtime.stop();
  }  // the child goes first, then the runtime
  EXPECT_FALSE(still_our_child(pid));
}

}  // namespace
