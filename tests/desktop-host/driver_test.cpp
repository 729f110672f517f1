// The session driver against a scripted CLI session and a recording tool
// side, on the real runtime: sequence numbers, the notices at a turn's end,
// commands during and between turns, idle reaping and the teardown.

#include <gtest/gtest.h>
#include <signal.h>

// g++ 12 misreads the frame allocation of Asio's awaitable when it inlines
// these test coroutines (its own operator new and delete, not a mismatch).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/bridge/history.hpp"
#include "tavrix/host/driver.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::BridgeEvent;
using bridge::event::TurnDone;

const bool sigpipe_ignored = (process::ignore_sigpipe(), true);

struct FakeLog {
  bool codex = false;
  std::vector<std::string> prompts;
  std::deque<bridge::SessionError> start_failures;  // taken one per start, first
  int interrupts = 0;
  int reaps = 0;
  int reaps_in_turn = 0;
  int ended = 0;
  bool turn_active = false;
  std::optional<std::string> resume_id;
  std::optional<std::string> violation;
  std::vector<std::string> tools;  // "begin", "end", "stop" in order
};

// Hands out what the test puts on its script, whether a turn runs or not, so
// a driver that reads past a TurnDone shows.
class FakeTurns final : public SessionTurns {
 public:
  FakeTurns(std::shared_ptr<FakeLog> log, rt::Receiver<BridgeEvent> script)
      : log_(std::move(log)), script_(std::move(script)) {}

  bool is_codex() const override { return log_->codex; }
  rt::Task<Result<void, bridge::SessionError>> start_turn(std::string prompt) override {
    if (!log_->start_failures.empty()) {
      auto e = std::move(log_->start_failures.front());
      log_->start_failures.pop_front();
      co_return err(std::move(e));
    }
    log_->prompts.push_back(std::move(prompt));
    log_->turn_active = true;
    co_return Result<void, bridge::SessionError>{};
  }
  rt::Task<void> interrupt() override {
    ++log_->interrupts;
    if (log_->codex && log_->turn_active) injected_.push_back(TurnDone{"interrupted"});
    co_return;
  }
  rt::Task<TurnWait> next_event_or(CommandReceiver& commands) override {
    if (!injected_.empty()) {
      BridgeEvent e = std::move(injected_.front());
      injected_.pop_front();
      co_return hand_out(std::move(e));
    }
    auto got = co_await rt::recv_first(commands, script_);
    if (got.index() == 0) co_return TurnWait(std::in_place_index<0>, std::move(std::get<0>(got)));
    if (!std::get<1>(got)) {
      log_->turn_active = false;
      co_return TurnWait(std::in_place_index<1>, std::nullopt);
    }
    co_return hand_out(std::move(*std::get<1>(got)));
  }
  void reap_idle_process() override {
    ++log_->reaps;
    if (log_->turn_active) ++log_->reaps_in_turn;
  }
  std::optional<std::string> current_resume_id() const override { return log_->resume_id; }
  std::optional<std::string> take_pending_violation() override { return std::exchange(log_->violation, {}); }
  void end_session() override {
    ++log_->ended;
    log_->turn_active = false;
  }

 private:
  TurnWait hand_out(BridgeEvent e) {
    if (std::holds_alternative<TurnDone>(e)) log_->turn_active = false;
    return TurnWait(std::in_place_index<1>, std::move(e));
  }
  std::shared_ptr<FakeLog> log_;
  rt::Receiver<BridgeEvent> script_;
  std::deque<BridgeEvent> injected_;
};

class FakeTools final : public SessionTools {
 public:
  explicit FakeTools(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  void begin_turn(const Uuid&) override { log_->tools.push_back("begin"); }
  void end_turn() override { log_->tools.push_back("end"); }
  rt::Task<void> stop() override {
    log_->tools.push_back("stop");
    co_return;
  }

 private:
  std::shared_ptr<FakeLog> log_;
};

struct Scratch {
  fs::path root;
  Scratch() {
    root = fs::temp_directory_path() / ("tavrix-driver-" + new_uuid_v4().to_string());
    fs::create_directories(root);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One driven session: the test plays the command tasks and the CLI.
struct Rig {
  Rig(rt::Sender<BridgeEvent> s, CommandSender c, EventReceiver e)
      : script(std::move(s)), commands(std::move(c)), events(std::move(e)) {}
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  rt::Sender<BridgeEvent> script;
  std::optional<CommandSender> commands;
  EventReceiver events;
  Uuid session_id = new_uuid_v4();
  fs::path run_dir;
  fs::path work_dir;
  std::weak_ptr<rt::TaskGroup> tasks;  // the driver keeps its group until it has ended
};

struct RigOptions {
  bool codex = false;
  std::optional<std::string> resume_id;
  std::chrono::nanoseconds idle_tick = 300s;
  std::optional<HistoryScope> history;
  std::string instructions = "Be brief.";
};

Rig start_rig(const rt::Executor& ex, const Scratch& scratch, RigOptions o = {}) {
  auto [script_tx, script_rx] = rt::unbounded_channel<BridgeEvent>();
  auto [cmd_tx, cmd_rx] = command_channel();
  auto [ev_tx, ev_rx] = rt::unbounded_channel<EventEnvelope>();
  Rig rig(std::move(script_tx), std::move(cmd_tx), std::move(ev_rx));
  rig.log->codex = o.codex;
  rig.log->resume_id = o.resume_id;
  rig.run_dir = scratch.root / "run" / rig.session_id.to_string();
  fs::create_directories(rig.run_dir);
  std::ofstream(rig.run_dir / "secret") << "s";
  auto work = bridge::create_session_dir(scratch.root / "work");
  rig.work_dir = work->path();

  HostSession s(std::move(ev_tx));
  s.work_dir.emplace(std::move(*work));
  s.session_id = rig.session_id;
  s.provider = o.codex ? bridge::Provider::Codex : bridge::Provider::Claude;
  s.cli_session = std::make_unique<FakeTurns>(rig.log, std::move(script_rx));
  s.tools = std::make_unique<FakeTools>(rig.log);
  s.run_dir = rig.run_dir;
  s.instructions = o.instructions;
  if (o.history) {
    o.history->work_dir = rig.work_dir;
    s.history_scope = std::move(o.history);
  }
  s.idle_tick = o.idle_tick;
  auto tasks = std::make_shared<rt::TaskGroup>(ex);
  s.tasks = tasks;
  rig.tasks = tasks;
  EXPECT_TRUE(tasks->spawn(drive_session(std::move(s), std::move(cmd_rx))));
  return rig;
}

rt::Task<TurnReply> send(Rig& rig, const char* text) {
  // No structured bindings in a coroutine: g++ 12 loses them across a suspension.
  std::pair<rt::OneshotSender<TurnReply>, rt::OneshotReceiver<TurnReply>> reply = rt::oneshot<TurnReply>();
  SessionCommand message = session_command::Send{text, "", std::move(reply.first)};
  auto sent = co_await rig.commands->send(std::move(message));
  if (!sent) co_return TurnReply(err(HostError(host_error::SessionClosed{})));
  auto r = co_await reply.second.recv();
  if (!r) co_return TurnReply(err(HostError(host_error::SessionClosed{})));
  co_return std::move(*r);
}

rt::Task<void> command(Rig& rig, SessionCommand c) { (void)co_await rig.commands->send(std::move(c)); }

// The next envelope, or none when the driver ended (or nothing came in 5 s).
rt::Task<std::optional<EventEnvelope>> next_envelope(Rig& rig, std::chrono::milliseconds limit = 5000ms) {
  auto got = co_await rt::with_timeout(limit, rig.events.recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Every envelope until the driver ends.
rt::Task<std::vector<EventEnvelope>> drain(Rig& rig) {
  std::vector<EventEnvelope> out;
  while (auto e = co_await next_envelope(rig)) out.push_back(std::move(*e));
  co_return out;
}

ProviderEvent text(std::string t) { return provider_event::Bridge{bridge::event::Text{std::move(t)}}; }
ProviderEvent done(std::optional<std::string> error = {}) { return provider_event::Bridge{TurnDone{std::move(error)}}; }

void expect_envelope(const std::optional<EventEnvelope>& got, const Rig& rig, const Uuid& turn, std::uint64_t seq,
                     const ProviderEvent& event) {
  ASSERT_TRUE(got) << "seq " << seq << " never came";
  EXPECT_EQ(*got, (EventEnvelope{rig.session_id, turn, seq, event})) << "seq " << seq << ": "
                                                                      << serialize_provider_event(got->event);
}

// One statement per co_await: g++ 12 destroys temporaries that share a
// full-expression with a co_await twice.
#define EXPECT_NEXT(rig, turn, seq, event)          \
  do {                                              \
    auto got_ = co_await next_envelope(rig);        \
    expect_envelope(got_, rig, turn, seq, event);   \
  } while (false)

class Driver : public ::testing::Test {
 public:
  rt::Runtime runtime;
  Scratch scratch;
};

rt::Task<void> seq_and_notices(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch);
  // Turn 1: the CLI reports its conversation id for the first time.
  auto turn1 = co_await send(rig, "one");
  EXPECT_TRUE(turn1) << host_error_text(turn1.error());
  (void)rig.script.try_send(bridge::event::Text{"a"});
  rig.log->resume_id = "r1";
  (void)rig.script.try_send(TurnDone{});
  EXPECT_NEXT(rig, *turn1, 1, text("a"));
  EXPECT_NEXT(rig, *turn1, 2, done());
  EXPECT_NEXT(rig, *turn1, 3, provider_event::Resumable{"r1"});
  // Turn 2: a violation aborts it; the id is unchanged and not announced again.
  auto turn2 = co_await send(rig, "two");
  EXPECT_TRUE(turn2);
  EXPECT_NE(*turn2, *turn1);
  (void)rig.script.try_send(bridge::event::Text{"b"});
  rig.log->violation = "native_tool";
  (void)rig.script.try_send(TurnDone{"turn_aborted_policy"});
  EXPECT_NEXT(rig, *turn2, 4, text("b"));
  EXPECT_NEXT(rig, *turn2, 5, done("turn_aborted_policy"));
  EXPECT_NEXT(rig, *turn2, 6, provider_event::Violation{"native_tool"});
  EXPECT_NEXT(rig, *turn2, 7, provider_event::TurnError{"turn_aborted_policy"});
  // Turn 3: a new id is announced; a turn without error has no TurnError.
  auto turn3 = co_await send(rig, "three");
  rig.log->resume_id = "r2";
  (void)rig.script.try_send(TurnDone{});
  EXPECT_NEXT(rig, *turn3, 8, done());
  EXPECT_NEXT(rig, *turn3, 9, provider_event::Resumable{"r2"});
  {
    SessionCommand c = session_command::Close{};
    co_await command(rig, std::move(c));
  }
  {
    auto rest = co_await drain(rig);
    EXPECT_TRUE(rest.empty());
  }
  EXPECT_EQ(rig.log->tools, (std::vector<std::string>{"begin", "end", "begin", "end", "begin", "end", "end", "stop"}));
  EXPECT_EQ(rig.log->ended, 1);
}

TEST_F(Driver, SeqRunsFromOneAcrossTurnsAndNoticesComeInTheirOrder) { runtime.block_on(seq_and_notices(*this)); }

rt::Task<void> resume_announced_once(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch, {.resume_id = "prior"});
  for (int turn = 0; turn < 2; ++turn) {
    auto id = co_await send(rig, "hi");
    (void)rig.script.try_send(TurnDone{});
    EXPECT_NEXT(rig, *id, turn == 0 ? 1 : 3, done());
    if (turn == 0)
      EXPECT_NEXT(rig, *id, 2, provider_event::Resumable{"prior"});
  }
  rig.commands.reset();  // the channel's end ends the session too
  {
    auto rest = co_await drain(rig);
    EXPECT_TRUE(rest.empty());
  }
}

TEST_F(Driver, AResumeIdGivenAtOpenIsAnnouncedOnceAfterTheFirstTurn) { runtime.block_on(resume_announced_once(*this)); }

rt::Task<void> codex_interrupt(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch, {.codex = true});
  {
    SessionCommand c = session_command::Interrupt{};
    co_await command(rig, std::move(c));
  }  // idle: nothing happens
  auto turn = co_await send(rig, "go");
  EXPECT_EQ(rig.log->interrupts, 0);
  (void)rig.script.try_send(bridge::event::Text{"x"});
  EXPECT_NEXT(rig, *turn, 1, text("x"));
  {
    SessionCommand c = session_command::Interrupt{};
    co_await command(rig, std::move(c));
  }
  EXPECT_NEXT(rig, *turn, 2, done("interrupted"));
  EXPECT_NEXT(rig, *turn, 3, provider_event::TurnError{"interrupted"});
  EXPECT_EQ(rig.log->interrupts, 1);
  {
    SessionCommand c = session_command::Close{};
    co_await command(rig, std::move(c));
  }
  {
    auto rest = co_await drain(rig);
    EXPECT_TRUE(rest.empty());
  }
}

TEST_F(Driver, CodexInterruptEndsWithInterruptedAndItsTurnErrorAndAnIdleOneDoesNothing) { runtime.block_on(codex_interrupt(*this)); }

rt::Task<void> failed_first_start(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch, {.codex = true, .instructions = "RULES"});
  rig.log->start_failures.push_back({bridge::SessionErrorKind::Spawn, "not found"});
  rig.log->start_failures.push_back({bridge::SessionErrorKind::TurnInProgress, ""});
  auto first = co_await send(rig, "m1");
  EXPECT_FALSE(first);
  if (first) co_return;
  EXPECT_EQ(first.error(), HostError(host_error::SessionFailed{{false, "failed to start the CLI: not found"}}));
  auto second = co_await send(rig, "m2");
  EXPECT_FALSE(second);
  if (second) co_return;
  EXPECT_EQ(second.error(), HostError(host_error::SessionFailed{{true, "a turn is already in progress"}}));
  auto third = co_await send(rig, "m3");
  EXPECT_TRUE(third);
  if (!third) co_return;
  (void)rig.script.try_send(TurnDone{});
  EXPECT_NEXT(rig, *third, 1, done());  // the failed starts forwarded nothing
  auto fourth = co_await send(rig, "m4");
  EXPECT_TRUE(fourth);
  {
    SessionCommand c = session_command::Close{};
    co_await command(rig, std::move(c));
  }
  (void)co_await drain(rig);
  EXPECT_EQ(rig.log->prompts, (std::vector<std::string>{bridge::build_prompt(true, true, "RULES", "", "m3"),
                                                        bridge::build_prompt(true, false, "RULES", "", "m4")}));
  EXPECT_NE(rig.log->prompts[0].find("RULES"), std::string::npos);
  EXPECT_EQ(rig.log->tools,
            (std::vector<std::string>{"begin", "end", "begin", "end", "begin", "end", "begin", "end", "stop"}));
}

TEST_F(Driver, AFailedStartIsAnsweredAndKeepsTheFirstTurnsInstructionsForTheNext) { runtime.block_on(failed_first_start(*this)); }

rt::Task<void> send_during_turn(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch);
  auto turn = co_await send(rig, "long one");
  (void)rig.script.try_send(bridge::event::Text{"1"});
  EXPECT_NEXT(rig, *turn, 1, text("1"));
  for (int i = 0; i < 20; ++i) {
    auto again = co_await send(rig, "another");
    EXPECT_FALSE(again);
    if (again) co_return;
    EXPECT_EQ(again.error(), HostError(host_error::TurnRunning{}));
  }
  (void)rig.script.try_send(bridge::event::Text{"2"});
  (void)rig.script.try_send(TurnDone{});
  EXPECT_NEXT(rig, *turn, 2, text("2"));
  EXPECT_NEXT(rig, *turn, 3, done());
  EXPECT_EQ(rig.log->prompts.size(), 1u);
  {
    SessionCommand c = session_command::Close{};
    co_await command(rig, std::move(c));
  }
  (void)co_await drain(rig);
}

TEST_F(Driver, ASendDuringATurnIsRefusedAtOnceAndTheTurnGoesOn) { runtime.block_on(send_during_turn(*this)); }

rt::Task<void> after_turn_done(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch);
  auto turn = co_await send(rig, "x");
  (void)rig.script.try_send(TurnDone{});
  (void)rig.script.try_send(bridge::event::Text{"late"});
  EXPECT_NEXT(rig, *turn, 1, done());
  {
    auto late = co_await next_envelope(rig, 100ms);
    EXPECT_FALSE(late);
  }
  {
    SessionCommand c = session_command::Close{};
    co_await command(rig, std::move(c));
  }
  {
    auto rest = co_await drain(rig);
    EXPECT_TRUE(rest.empty());
  }
}

TEST_F(Driver, NothingAfterATurnDoneIsForwarded) { runtime.block_on(after_turn_done(*this)); }

// Close during a turn, with and without purge: no TurnDone, the process
// killed, the loopback host stopped, the folders and (with purge, for this
// session only) the CLI history gone.
rt::Task<void> close_during_turn(Driver& t, bool purge) {
  const fs::path claude_dir = t.scratch.root / "claude";
  HistoryScope scope{{claude_dir, t.scratch.root / "codex"}, t.scratch.root / "work", {}};
  Rig rig = start_rig(t.runtime.executor(), t.scratch, {.history = scope});
  const fs::path own = claude_dir / "projects" / bridge::encode_project_dir(rig.work_dir);
  const fs::path other = claude_dir / "projects" / bridge::encode_project_dir(t.scratch.root / "work" / "s-Other");
  fs::create_directories(own);
  fs::create_directories(other);
  auto turn = co_await send(rig, "x");
  (void)rig.script.try_send(bridge::event::Text{"a"});
  EXPECT_NEXT(rig, *turn, 1, text("a"));
  {
    SessionCommand c = session_command::Close{purge};
    co_await command(rig, std::move(c));
  }
  (void)rig.script.try_send(TurnDone{});  // too late: the session is closing
  {
    auto rest = co_await drain(rig);
    EXPECT_TRUE(rest.empty());
  }
  EXPECT_EQ(rig.log->ended, 1);
  EXPECT_EQ(rig.log->tools, (std::vector<std::string>{"begin", "end", "stop"}));
  EXPECT_FALSE(fs::exists(rig.run_dir));
  EXPECT_FALSE(fs::exists(rig.work_dir));
  EXPECT_EQ(fs::exists(own), !purge);
  EXPECT_TRUE(fs::exists(other));
  for (int i = 0; i < 100 && !rig.tasks.expired(); ++i) co_await rt::sleep_for(5ms);
  EXPECT_TRUE(rig.tasks.expired());
}

TEST_F(Driver, CloseDuringATurnForwardsNoTurnDoneAndRemovesEverything) {
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "keep history");
    runtime.block_on(close_during_turn(*this, purge));
  }
}

rt::Task<void> queued_send_at_close(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch);
  auto turn = co_await send(rig, "x");
  EXPECT_TRUE(turn);
  {
    SessionCommand c = session_command::Close{};
    co_await command(rig, std::move(c));
  }
  // Queued behind the Close: its reply goes unanswered, or the channel is gone.
  auto late = co_await send(rig, "y");
  EXPECT_FALSE(late);
  if (late) co_return;
  EXPECT_EQ(late.error(), HostError(host_error::SessionClosed{}));
  (void)co_await drain(rig);
}

TEST_F(Driver, ASendBehindACloseIsAnsweredSessionClosed) { runtime.block_on(queued_send_at_close(*this)); }

rt::Task<void> idle_reaping(Driver& t) {
  Rig rig = start_rig(t.runtime.executor(), t.scratch, {.idle_tick = 10ms});
  co_await rt::sleep_for(60ms);
  EXPECT_GE(rig.log->reaps, 2);
  auto turn = co_await send(rig, "x");
  const int before = rig.log->reaps;
  co_await rt::sleep_for(80ms);
  EXPECT_EQ(rig.log->reaps, before) << "reaped during a turn";
  (void)rig.script.try_send(TurnDone{});
  EXPECT_NEXT(rig, *turn, 1, done());
  co_await rt::sleep_for(60ms);
  EXPECT_GT(rig.log->reaps, before);
  EXPECT_EQ(rig.log->reaps_in_turn, 0);
  {
    SessionCommand c = session_command::Close{};
    co_await command(rig, std::move(c));
  }
  (void)co_await drain(rig);
}

TEST_F(Driver, AnIdleProcessIsReapedOnTheTickAndNeverDuringATurn) { runtime.block_on(idle_reaping(*this)); }


// Load: 20 sessions at once, each streaming 500 events fed from its own
// thread: none lost, none out of order, seq 1..500 per session.
rt::Task<void> many_sessions(std::vector<Rig>& rigs, std::vector<Uuid>& turns) {
  for (auto& rig : rigs) {
    auto turn = co_await send(rig, "go");
    EXPECT_TRUE(turn);
    turns.push_back(turn ? *turn : Uuid{});
  }
}

TEST_F(Driver, TwentySessionsStreamingAtOnceLoseNothing) {
  constexpr int kSessions = 20;
  constexpr std::uint64_t kEvents = 500;
  std::vector<Rig> rigs;
  for (int i = 0; i < kSessions; ++i) rigs.push_back(start_rig(runtime.executor(), scratch));
  std::vector<Uuid> turns;
  runtime.block_on(many_sessions(rigs, turns));
  std::vector<std::thread> feeders;
  for (auto& rig : rigs) {
    feeders.emplace_back([&rig] {
      for (std::uint64_t i = 1; i < kEvents; ++i) (void)rig.script.try_send(bridge::event::Text{std::to_string(i)});
      (void)rig.script.try_send(TurnDone{});
    });
  }
  for (auto& f : feeders) f.join();
  for (int i = 0; i < kSessions; ++i) {
    auto& rig = rigs[static_cast<std::size_t>(i)];
    for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
      auto got = runtime.block_on(next_envelope(rig));
      ASSERT_TRUE(got) << "session " << i << " seq " << seq;
      ASSERT_EQ(got->seq, seq) << "session " << i;
      ASSERT_EQ(got->turn_id, turns[static_cast<std::size_t>(i)]);
      const ProviderEvent want = seq < kEvents ? text(std::to_string(seq)) : done();
      ASSERT_EQ(got->event, want) << "session " << i << " seq " << seq;
    }
    rig.commands.reset();
    auto rest = runtime.block_on(drain(rig));
    EXPECT_TRUE(rest.empty());
  }
}

// 1,000 commands while a turn streams 10,000 events: every message refused
// at once, every interrupt taken, seq without gaps, the turn's end arrives,
// and a Close with purge queued behind them all is honoured.
rt::Task<void> commands_during_turn(Driver& t) {
  const fs::path claude_dir = t.scratch.root / "claude";
  HistoryScope scope{{claude_dir, t.scratch.root / "codex"}, t.scratch.root / "work", {}};
  Rig rig = start_rig(t.runtime.executor(), t.scratch, {.history = scope});
  const fs::path own = claude_dir / "projects" / bridge::encode_project_dir(rig.work_dir);
  fs::create_directories(own);
  auto turn = co_await send(rig, "go");
  EXPECT_TRUE(turn);
  constexpr std::uint64_t kEvents = 10'000;
  for (std::uint64_t i = 1; i < kEvents; ++i) (void)rig.script.try_send(bridge::event::Text{"x"});
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    if (i % 10 == 0) {
      auto again = co_await send(rig, "more");
      if (!again && again.error() == HostError(host_error::TurnRunning{})) ++refused;
    } else {
      SessionCommand c = session_command::Interrupt{};
      co_await command(rig, std::move(c));
    }
  }
  (void)rig.script.try_send(TurnDone{});
  std::uint64_t next = 1;
  for (;;) {
    auto got = co_await next_envelope(rig);
    EXPECT_TRUE(got) << "after seq " << next - 1;
    if (!got) co_return;
    EXPECT_EQ(got->seq, next);
    if (got->seq != next) co_return;
    ++next;
    if (got->event == done()) break;
  }
  EXPECT_EQ(next - 1, kEvents);
  {
    SessionCommand close = session_command::Close{true};
    co_await command(rig, std::move(close));
  }
  auto rest = co_await drain(rig);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(refused, 100);
  EXPECT_EQ(rig.log->interrupts, 900);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(rig.work_dir));
}

TEST_F(Driver, AThousandCommandsDuringATurnLoseNothing) { runtime.block_on(commands_during_turn(*this)); }

// A driver over the product's CLI session: a fake Claude (bin/claude) that
// follows `plan` (fake-chat's plan, logged under <scratch>/log).
Rig start_real_rig(Driver& t, const fs::path& bin, const std::string& plan,
                   std::chrono::milliseconds stderr_grace = 500ms) {
  auto script = rt::unbounded_channel<BridgeEvent>();  // unused: the CLI is real
  auto cmd = command_channel();
  auto ev = rt::unbounded_channel<EventEnvelope>();
  Rig rig(std::move(script.first), std::move(cmd.first), std::move(ev.second));
  auto work = bridge::create_session_dir(t.scratch.root / "work");
  rig.work_dir = work->path();
  rig.run_dir = t.scratch.root / "run" / rig.session_id.to_string();
  fs::create_directories(rig.run_dir);
  fs::create_directories(t.scratch.root / "log");

  bridge::CliSessionConfig c;
  c.cli_path = bin / "claude";
  c.work_dir = rig.work_dir;
  c.mcp = {"/opt/tavrix/tavrix-mcp", "http://127.0.0.1:4242", rig.run_dir / "secret"};
  c.system_prompt_file = rig.run_dir / "instructions.md";
  c.mcp_config_file = rig.run_dir / "mcp.json";
  c.stderr_grace = stderr_grace;
  bridge::EnvPairs env = {{"FAKE_CHAT_DIR", (t.scratch.root / "log").string()},
                          {"FAKE_CHAT_PLAN", plan},
                          {"FAKE_CLI_FIXTURES", std::string(TAVRIX_TEST_DATA) + "/real-cli"}};
  HostSession s(std::move(ev.first));
  s.work_dir.emplace(std::move(*work));
  s.session_id = rig.session_id;
  s.cli_session = cli_session_turns(bridge::CliSession(bridge::Provider::Claude, std::move(c), std::move(env)));
  s.tools = std::make_unique<FakeTools>(rig.log);
  s.run_dir = rig.run_dir;
  rt::spawn(t.runtime.executor(), drive_session(std::move(s), std::move(cmd.second)));
  return rig;
}

// The product's CLI session under the driver: a fake Claude that replays
// the recorded tool turn; every event forwarded in order with seq 1..n, the
// conversation id announced, and nothing of the process or folders left
// after the close.
rt::Task<void> real_cli_session(Driver& t, fs::path bin) {
  Rig rig = start_real_rig(t, bin, "replay:claude-p-launch-args-loopback-mock-tool-turn");

  auto turn = co_await send(rig, "hello");
  EXPECT_TRUE(turn);
  if (!turn) co_return;
  for (std::uint64_t seq = 1;; ++seq) {
    auto got = co_await next_envelope(rig);
    EXPECT_TRUE(got);
    if (!got) co_return;
    EXPECT_EQ(got->seq, seq);
    EXPECT_EQ(got->turn_id, *turn);
    if (std::holds_alternative<provider_event::Resumable>(got->event)) {
      EXPECT_EQ(std::get<provider_event::Resumable>(got->event).resume_id, "370a1266-fd76-4766-89ca-49be612124f3");
      EXPECT_EQ(seq, 11u);
      break;
    }
  }
  const std::string pid_text = [&] {
    std::ifstream in(t.scratch.root / "log" / "run-1" / "pid");
    std::string p;
    in >> p;
    return p;
  }();
  {
    SessionCommand close = session_command::Close{};
    co_await command(rig, std::move(close));
  }
  auto rest = co_await drain(rig);
  EXPECT_TRUE(rest.empty());
  EXPECT_FALSE(fs::exists(rig.work_dir));
  EXPECT_FALSE(fs::exists(rig.run_dir));
  EXPECT_FALSE(pid_text.empty());
  for (int i = 0; i < 200 && fs::exists("/proc/" + pid_text); ++i) co_await rt::sleep_for(10ms);
  EXPECT_FALSE(fs::exists("/proc/" + pid_text)) << "the CLI outlived its session";
}

TEST_F(Driver, DrivesTheProductsCliSessionThroughARecordedTurn) {
  ASSERT_TRUE(sigpipe_ignored);
  const fs::path bin = scratch.root / "bin";
  fs::create_directories(bin);
  fs::create_symlink(TAVRIX_FAKE_CHAT, bin / "claude");
  runtime.block_on(real_cli_session(*this, bin));
}

// A CLI killed in the middle of a turn: the turn ends with its error, and
// the next message starts a new process that runs its turn.
rt::Task<void> killed_mid_turn(Driver& t, fs::path bin) {
  const std::string stem = "claude-p-launch-args-loopback-mock-tool-turn";
  Rig rig = start_real_rig(t, bin, "hang:" + stem + ",replay:" + stem, 0ms);
  const fs::path log = t.scratch.root / "log";

  auto first = co_await send(rig, "hello");
  EXPECT_TRUE(first);
  if (!first) co_return;
  auto one = co_await next_envelope(rig);  // the turn is under way
  EXPECT_TRUE(one);
  std::string pid;
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    std::ifstream in(log / "run-1" / "pid");
    in >> pid;
    if (pid.empty()) co_await rt::sleep_for(10ms);
  }
  EXPECT_FALSE(pid.empty());
  if (pid.empty()) co_return;
  ::kill(std::stoi(pid), SIGKILL);
  std::optional<std::string> error;
  for (;;) {
    auto got = co_await next_envelope(rig);
    EXPECT_TRUE(got);
    if (!got) co_return;
    if (const auto* b = std::get_if<provider_event::Bridge>(&got->event)) {
      if (const auto* d = std::get_if<TurnDone>(&b->event)) error = d->error;
    }
    if (std::holds_alternative<provider_event::TurnError>(got->event)) {
      EXPECT_EQ(got->event, ProviderEvent(provider_event::TurnError{*error}));
      break;
    }
  }
  EXPECT_EQ(error, std::optional<std::string>("cli_crashed"));
  // The next message: a new process, its whole turn.
  auto second = co_await send(rig, "again");
  EXPECT_TRUE(second);
  if (!second) co_return;
  for (;;) {
    auto got = co_await next_envelope(rig);
    EXPECT_TRUE(got) << "run-2 started: " << fs::exists(log / "run-2" / "pid") << " run-3: " << fs::exists(log / "run-3");
    if (!got) co_return;
    EXPECT_EQ(got->turn_id, *second);
    if (got->event == done()) break;
  }
  EXPECT_TRUE(fs::exists(log / "run-2" / "pid"));
  {
    SessionCommand close = session_command::Close{};
    co_await command(rig, std::move(close));
  }
  auto rest = co_await drain(rig);
  EXPECT_TRUE(rest.empty());
}

TEST_F(Driver, ACliKilledMidTurnEndsItsTurnAndTheNextMessageStartsANewOne) {
  ASSERT_TRUE(sigpipe_ignored);
  const fs::path bin = scratch.root / "bin";
  fs::create_directories(bin);
  fs::create_symlink(TAVRIX_FAKE_CHAT, bin / "claude");
  runtime.block_on(killed_mid_turn(*this, bin));
}

}  // namespace
}  // namespace tavrix::host
