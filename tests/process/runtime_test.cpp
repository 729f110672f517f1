// The kit on the asynchronous runtime: cancelled waits, and children dropped
// from threads other than the loop's.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <string>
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

tp::SpawnSpec probe(std::string mode) {
  tp::SpawnSpec spec;
  spec.program = TAVRIX_PROCESS_PROBE;
  spec.args = {std::move(mode)};
  spec.stdin_mode = tp::StdinMode::pipe;
  return spec;
}

// A child that moved out of its own process group (into ours) is killed
// with its drop all the same, and the runtime's end does not wait for the
// rest of its life.
TEST(OnRuntime, ChildThatLeftItsGroupDiesWithItsDrop) {
  int pid = -1;
  std::promise<void> ended;
  auto ended_f = ended.get_future();
  std::thread owner([&] {
    rt::Runtime runtime;
    auto child = tp::spawn(runtime.executor(), probe("leave-group"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    auto said = runtime.block_on([](tp::PipeReader out) -> rt::Task<std::string> {
      tp::LineReader lines(std::move(out), 64);
      auto line = co_await lines.next();
      co_return line && *line ? **line : std::string();
    }(*child->take_stdout()));
    EXPECT_EQ(said, "left");
    { auto dropped = std::move(*child); }
    // The runtime ends with the reap under way.
    ended.set_value();
  });
  const bool quick = ended_f.wait_for(20s) == std::future_status::ready &&
                     [&] {
                       // The owner's runtime is being destroyed: give it as long.
                       for (int i = 0; i < 2000 && still_our_child(pid); ++i) std::this_thread::sleep_for(10ms);
                       return !still_our_child(pid);
                     }();
  if (!quick && pid > 0) ::kill(pid, SIGKILL);  // let the owner finish
  owner.join();
  EXPECT_TRUE(quick) << "the child outlived its drop";
  EXPECT_FALSE(still_our_child(pid));
}

// Closing an end while its read or write waits ends that operation with
// IoError::closed, inside a group task as anywhere else.
TEST(OnRuntime, ClosingAPipeEndEndsItsPendingOperationWithClosed) {
  rt::Runtime runtime;
  auto child = tp::spawn(runtime.executor(), probe("sleep"));
  ASSERT_TRUE(child.ok());
  auto in = std::move(*child->take_stdin());
  auto out = std::move(*child->take_stdout());
  struct Outcome {
    std::optional<tp::IoError> read, write;
  };
  auto got = runtime.block_on([](tp::PipeReader& out, tp::PipeWriter& in) -> rt::Task<Outcome> {
    Outcome o;
    auto ex = co_await rt::this_executor();
    rt::TaskGroup group(ex);
    group.spawn([](tp::PipeReader& r, Outcome& o) -> rt::Task<void> {
      std::array<char, 64> buf;
      auto n = co_await r.read_some(buf);
      if (!n) o.read = n.error();
    }(out, o));
    // More than a pipe holds: the child never reads, so the write waits.
    const std::string big(1 << 20, 'x');
    group.spawn([](tp::PipeWriter& w, const std::string& bytes, Outcome& o) -> rt::Task<void> {
      auto r = co_await w.write_all(bytes);
      if (!r) o.write = r.error();
    }(in, big, o));
    for (int i = 0; i < 5; ++i) co_await rt::sleep_for(1ms);
    out.close();
    in.close();
    auto done = co_await group.wait();
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().what);
    co_return o;
  }(out, in));
  EXPECT_EQ(got.read, std::optional(tp::IoError::closed));
  EXPECT_EQ(got.write, std::optional(tp::IoError::closed));
}

}  // namespace
