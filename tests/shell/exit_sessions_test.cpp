// The exit's close-all on the real runtime and the exit path's bounded wait,
// with the real desktop host and fake CLIs: when the exit returns, no CLI of
// a session is left running and no session folder is left on disk; and a
// session whose teardown never ends does not hold the exit past its bound.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/host/open_session.hpp"
#include "tavrix/host/session_commands.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/event.hpp"
#include "tavrix/runtime/mutex.hpp"
#include "tavrix/runtime/runtime.hpp"
#include "tavrix/runtime/timeout.hpp"
#include "tavrix/shell/exit_path.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitable when it inlines
// these test coroutines (its own operator new and delete, not a mismatch).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool sigpipe_ignored = (process::ignore_sigpipe(), true);
constexpr const char* kTurn = "claude-p-launch-args-loopback-mock-tool-turn";

using host::testing::RefusingSink;

using LockedHost = rt::AsyncLocked<host::DesktopHost>;

// The bound is a hang guard only.
bool eventually(const std::function<bool()>& done) { return host::testing::eventually(done, 30s); }

bool registry_empty(LockedHost& host) {
  auto locked = host.try_lock();
  return locked && (*locked)->sessions.empty();
}

struct ExitFixture {
  ExitFixture() {
    root = fs::temp_directory_path() / ("tavrix-exit-" + new_uuid_v4().to_string());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "log");
    fs::create_symlink(TAVRIX_FAKE_CHAT, root / "bin" / "claude");
    host::HostConfig config{.cli_root = root / "cli",
                            .shim_path = "/opt/tavrix/tavrix-mcp",
                            .history_roots = bridge::HistoryRoots{root / "claude", root / "codex"}};
    // The first run finishes its turn and idles; every later one is mid-turn
    // for ever.
    bridge::EnvPairs env = {{"FAKE_CHAT_DIR", (root / "log").string()},
                            {"FAKE_CHAT_PLAN", std::string("replay:") + kTurn + ",hang:" + kTurn},
                            {"FAKE_CLI_FIXTURES", std::string(TAVRIX_TEST_DATA) + "/real-cli"}};
    auto created = host::create_host(std::move(config), std::make_shared<RefusingSink>(), std::move(env));
    host.emplace(std::move(created.host));
    events.emplace(std::move(created.events));
  }
  ~ExitFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  host::SessionSpec spec() const {
    host::SessionSpec s;
    s.provider = bridge::Provider::Claude;
    s.cli_path = root / "bin" / "claude";
    s.instructions = "Be brief.";
    json::Object tool;
    tool["name"] = "echo";
    s.tools.push_back(std::move(tool));
    s.model = host::default_model(s.provider);
    return s;
  }

  // The pid of the fake's run `n` (its process group id too).
  std::optional<pid_t> run_pid(int n) const {
    std::ifstream in(root / "log" / ("run-" + std::to_string(n)) / "pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return pid;
  }

  bool no_session_folders() const {
    std::error_code ec;
    for (const char* d : {"claude/run", "claude/work"})
      if (fs::exists(root / "cli" / d, ec) && !fs::is_empty(root / "cli" / d, ec)) return false;
    return true;
  }

  fs::path root;
  rt::Runtime runtime;  // before the host: the sessions' tasks end with it
  std::optional<LockedHost> host;
  std::optional<host::EventReceiver> events;
};

// A session opened and sent one message under the host lock, as the
// commands do; then, for the first session, its whole turn awaited.
rt::Task<bool> open_and_send(ExitFixture& t, bool await_turn_end) {
  const rt::Executor ex = co_await rt::this_executor();
  auto locked = co_await t.host->lock();
  auto opened = host::open_session(*locked, ex, t.spec());
  if (!opened) co_return false;
  auto turn = co_await host::send_message(*locked, *opened, "hello", "");
  if (!turn) co_return false;
  if (!await_turn_end) co_return true;
  for (;;) {  // the recorded turn ends with its TurnDone, then the conversation id
    auto got = co_await rt::with_timeout(30s, t.events->recv());  // a hang guard only
    if (!got || !*got) co_return false;
    if (std::holds_alternative<host::provider_event::Resumable>((*got)->event)) co_return true;
  }
}

rt::Task<void> exit_work(LockedHost* host) { co_await host::close_sessions_on_exit(*host); }

TEST(ExitSessions, EveryCliIsGoneAndEveryFolderRemovedWhenTheExitReturns) {
  ASSERT_TRUE(sigpipe_ignored);
  ExitFixture t;
  // One idle session with its CLI alive, two with a turn that never ends.
  ASSERT_TRUE(t.runtime.block_on(open_and_send(t, true)));
  ASSERT_TRUE(t.runtime.block_on(open_and_send(t, false)));
  ASSERT_TRUE(t.runtime.block_on(open_and_send(t, false)));
  std::vector<pid_t> groups;
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(eventually([&] { return t.run_pid(run).has_value(); })) << "run " << run << " started";
    auto pid = t.run_pid(run);
    ASSERT_EQ(::kill(-*pid, 0), 0) << "run " << run << " is alive before the exit";
    groups.push_back(*pid);
  }
  ASSERT_FALSE(t.no_session_folders());

  LockedHost* host = &*t.host;
  auto outcome = run_exit_work(t.runtime, [host] { return exit_work(host); }, kExitLimit);
  EXPECT_EQ(outcome, ExitOutcome::done);
  for (pid_t group : groups) {
    errno = 0;
    EXPECT_EQ(::kill(-group, 0), -1) << "process group " << group << " outlived the exit";
    EXPECT_EQ(errno, ESRCH) << "process group " << group;
  }
  EXPECT_TRUE(t.no_session_folders());
  EXPECT_TRUE(registry_empty(*host)) << "the exit let go of the host lock, the registry empty";
}

// A stand-in driver that takes its Close and then never ends its teardown.
rt::Task<void> stuck_driver(host::CommandReceiver commands, std::atomic<bool>* closed, rt::Event* never) {
  auto command = co_await commands.recv();
  if (command && std::holds_alternative<host::session_command::Close>(*command)) closed->store(true);
  co_await never->wait();
}

TEST(ExitSessions, ATeardownThatNeverEndsDoesNotHoldTheExitPastItsBound) {
  rt::Event never;      // outlives the runtime, which ends the stuck task
  rt::Runtime runtime;  // stopped before `never` goes away
  std::atomic<bool> closed = false;
  auto created = host::create_host(host::HostConfig{}, std::make_shared<RefusingSink>(), {});
  LockedHost host(std::move(created.host));
  {
    auto locked = host.try_lock();
    ASSERT_TRUE(locked);
    auto channel = host::command_channel();
    auto tasks = std::make_shared<rt::TaskGroup>(runtime.executor());
    ASSERT_TRUE(tasks->spawn(stuck_driver(std::move(channel.second), &closed, &never)));
    host::SessionHandle handle{std::move(channel.first), nullptr, std::move(tasks)};
    (*locked)->sessions.emplace(new_uuid_v4(), std::move(handle));
  }
  LockedHost* held = &host;
  auto outcome = run_exit_work(runtime, [held] { return exit_work(held); }, 200ms);
  EXPECT_EQ(outcome, ExitOutcome::timed_out);
  // Still waiting for the teardown: the session had its Close, and the host
  // lock is free for whatever runs until the process ends.
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_TRUE(eventually([&] { return registry_empty(host); }));
}

}  // namespace
}  // namespace tavrix::shell
