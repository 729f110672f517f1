// Session turns against fake CLIs that replay the real CLIs' recordings and
// log their arguments and every byte of their standard input.

#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace {

using namespace tavrix::bridge;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = tavrix::rt;
using bridge_test::eventually;
using bridge_test::process_gone;
using bridge_test::read_file;
using Args = std::vector<std::string>;

// The comma expression calls ignore_sigpipe() and then yields true, so the call is made by
// initialising this constant. Writing to a pipe whose reader has gone raises SIGPIPE, which by
// default kills the process. With the signal ignored the write fails with an error instead, which
// the tests with a closed standard input need.
const bool sigpipe_ignored = (tavrix::process::ignore_sigpipe(), true);

// Recorded ids.
const std::string kClaudeSession = "370a1266-fd76-4766-89ca-49be612124f3";
// The id expected after a completed Codex tool turn, and the one the following run must be told to
// resume.
const std::string kCodexThread = "01a28b24-b550-7603-ab71-6e339b6c6bba";
// Stem of a recording. Plans name it after "replay:" or "hang:", and the mixed-line test also
// opens it directly as stem + ".jsonl".
const std::string kClaudeToolTurn = "claude-p-launch-args-loopback-mock-tool-turn";
const std::string kCodexToolTurn = "codex-exec-launch-args-loopback-mock-tool-turn";

// Reduces events to their tags so that a whole turn can be compared with one ordered list.
// Payloads are not compared here.
std::vector<std::string> tags(const std::vector<BridgeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_tag(e));
  return out;
}

// An empty result means a turn that ended without error. An event of another type therefore gives
// a text and not nullopt, so that it cannot pass for a clean end. Callers pass events.back(),
// which needs a non-empty list.
std::optional<std::string> done_error(const BridgeEvent& e) {
  const auto* done = std::get_if<event::TurnDone>(&e);
  EXPECT_NE(done, nullptr) << to_json(e);
  return done ? done->error : std::optional<std::string>("not a turn_done");
}

// Collects events until next_event() yields nothing, which ends the turn. The session is held by
// reference across suspensions, so it has to outlive the task; block_on() in the fixture keeps the
// caller waiting until then.
rt::Task<std::vector<BridgeEvent>> rest_of_turn(CliSession& s) {
  std::vector<BridgeEvent> out;
  while (auto e = co_await s.next_event()) out.push_back(std::move(*e));
  co_return out;
}

// Events up to and including the first one tagged `tag`.
rt::Task<std::vector<BridgeEvent>> events_through(CliSession& s, std::string tag) {
  std::vector<BridgeEvent> out;
  while (auto e = co_await s.next_event()) {
    out.push_back(std::move(*e));
    // The event has been moved into `out`, so its tag is read from there. Stopping here leaves the
    // later events in the session, and a following turn() picks them up. If the tag never comes,
    // the loop runs to the end of the turn.
    if (event_tag(out.back()) == tag) break;
  }
  co_return out;
}

// Gives each test its own directory tree, a clock that moves only when the test moves it, and a
// runtime to block on. The fake CLI logs each start under log/run-N, and the helpers below read
// those logs to see what the session really launched and wrote.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sigpipe_ignored);
    for (const char* d : {"bin", "log", "work", "run"}) fs::create_directories(dir_ / d);
    // Both names lead to the same fake program. config() builds the path from wire_name(p), so the
    // link names have to equal the wire names.
    fs::create_symlink(TAVRIX_FAKE_CHAT, dir_ / "bin/claude");
    fs::create_symlink(TAVRIX_FAKE_CHAT, dir_ / "bin/codex");
  }

  // The paths under run/ are handed on as arguments and compared as text; the fixture does not
  // create those files. Codex gets neither a prompt file nor an MCP file.
  CliSessionConfig config(Provider p) {
    CliSessionConfig c;
    c.cli_path = dir_ / "bin" / wire_name(p);
    c.work_dir = dir_ / "work";
    c.mcp = {"/opt/tavrix/tavrix-mcp", "http://127.0.0.1:4242", dir_ / "run/secret"};
    if (p == Provider::Claude) {
      c.system_prompt_file = dir_ / "run/instructions.md";
      c.mcp_config_file = dir_ / "run/mcp.json";
    }
    // The lambda copies the shared pointer, not the time. The session therefore sees each `*now_
    // +=` a test makes later, and the time point lives as long as the clock does.
    auto now = now_;
    c.clock = [now] { return *now; };
    return c;
  }

  // A plan is a comma-separated list of steps, which the tests line up with runs in order. Tests
  // that give a single step rely on it for their second run too.
  CliSession session(Provider p, const std::string& plan, CliSessionConfig c, EnvPairs more = {}) {
    // The fixture path lists the test's own recordings directory before the real ones, joined by a
    // colon. That lets a test supply a recording of its own under a new stem.
    EnvPairs env = {{"FAKE_CHAT_DIR", (dir_ / "log").string()},
                    {"FAKE_CHAT_PLAN", plan},
                    {"FAKE_CLI_FIXTURES", (dir_ / "recordings").string() + ":" + bridge_test::real_fixtures()}};
    for (auto& kv : more) env.push_back(std::move(kv));
    return CliSession(p, std::move(c), std::move(env));
  }
  CliSession session(Provider p, const std::string& plan) { return session(p, plan, config(p)); }

  // ASSERT_TRUE returns from this helper, not from the test. After a failed start the test body
  // goes on, so later failures in the same test may merely follow from the first.
  void start(CliSession& s, std::string prompt = "hello") {
    auto r = runtime_.block_on(s.start_turn(std::move(prompt)));
    ASSERT_TRUE(r.ok()) << session_error_text(r.error());
  }
  std::vector<BridgeEvent> turn(CliSession& s) { return runtime_.block_on(rest_of_turn(s)); }
  std::vector<BridgeEvent> through(CliSession& s, const std::string& tag) {
    return runtime_.block_on(events_through(s, tag));
  }
  void interrupt(CliSession& s) { runtime_.block_on(s.interrupt()); }

  // Runs are numbered from 1, in the order the CLIs were started within the log directory.
  fs::path run(int n) const { return dir_ / "log" / ("run-" + std::to_string(n)); }
  // Counts up from run-1 and stops at the first missing number. A process that was just spawned
  // may not have made its directory yet, so tests expecting a run wait for its log before they
  // count.
  int runs() const {
    int n = 0;
    while (fs::exists(run(n + 1))) ++n;
    return n;
  }
  // A started CLI logs its start as its first act; waits for it.
  bool ran(int n) const {
    // A file can exist before its content is written, so the pid file must also be non-empty.
    return eventually([&] { return fs::exists(run(n) / "pid") && !read_file(run(n) / "pid").empty(); });
  }
  // Only the pid file is waited for, so argv.json has to be complete by the time the pid appears.
  // If the JSON cannot be read, the expectation fails and an empty list comes back.
  Args argv(int n) const {
    EXPECT_TRUE(ran(n)) << n;
    auto v = tavrix::json::read_strict(read_file(run(n) / "argv.json"));
    EXPECT_TRUE(v.ok()) << n;
    Args out;
    if (v.ok())
      for (const auto& a : v->as_array()) out.emplace_back(a.as_string());
    return out;
  }
  // Returns the tail of the argument list, for example {"--resume", id} for a count of 2. A list
  // shorter than `count` is returned whole, since stepping back past its beginning would be
  // undefined.
  Args last_args(int n, std::size_t count) const {
    Args a = argv(n);
    if (a.size() < count) return a;
    return Args(a.end() - static_cast<std::ptrdiff_t>(count), a.end());
  }
  // Reads the log as it is now, without waiting. Use stdin_becomes() while the fake may still be
  // reading.
  std::string stdin_of(int n) const { return read_file(run(n) / "stdin"); }
  int pid_file(int n, const char* name) const {
    EXPECT_TRUE(eventually([&] { return !read_file(run(n) / name).empty(); })) << name;
    // The leading "0" keeps std::stoi from throwing on an empty file: "" gives 0, while "0123" is
    // still read as decimal 123. The failed expectation above has then already reported the
    // problem.
    return std::stoi("0" + read_file(run(n) / name));
  }
  // Waits until the run's input log holds `bytes` (the fake logs as it reads).
  bool stdin_becomes(int n, const std::string& bytes) const {
    return eventually([&] { return stdin_of(n) == bytes; });
  }

  bridge_test::TempDir dir_;
  // Starts at the real time but then stands still. Idle time is simulated by adding to it, so no
  // test has to sleep for the idle limit.
  std::shared_ptr<SteadyClock::time_point> now_ = std::make_shared<SteadyClock::time_point>(SteadyClock::now());
  rt::Runtime runtime_;
};

TEST_F(Session, ClaudeStartsWithoutResumeAndResumesTheReportedIdAfterTheIdleReap) {
  CliSession s = session(Provider::Claude, "replay:" + kClaudeToolTurn);
  // There is no process yet, so there is nothing to reap.
  EXPECT_FALSE(s.reap_idle_process());
  start(s);
  // Repeats what config() sets, with no model and no resume id, so the expected arguments come
  // from claude_args() itself.
  ClaudeLaunch launch{config(Provider::Claude).mcp, std::nullopt, std::nullopt, dir_ / "run/instructions.md",
                      dir_ / "run/mcp.json"};
  EXPECT_EQ(argv(1), claude_args(launch).value());
  EXPECT_TRUE(stdin_becomes(1, claude_user_line("hello") + "\n"));

  // The recorded turn, every event accepted.
  auto events = turn(s);
  EXPECT_EQ(tags(events), (std::vector<std::string>{"session", "init", "other", "thinking", "text", "tool_use",
                                                    "tool_result", "text", "usage", "turn_done"}));
  EXPECT_EQ(done_error(events.back()), std::nullopt);
  EXPECT_FALSE(s.turn_active());
  EXPECT_EQ(s.current_resume_id(), kClaudeSession);
  // Taken before the reap, because the test later checks that this very process is gone.
  const int first_pid = pid_file(1, "pid");

  // Idle: reaped at exactly the limit, not before.
  *now_ += 599s;
  // The clock steps add up to 599 s and then 600 s of idle time: the first is too short, the
  // second is enough, so the limit itself counts as idle.
  EXPECT_FALSE(s.reap_idle_process());
  *now_ += 1s;
  EXPECT_TRUE(s.reap_idle_process());
  EXPECT_FALSE(s.process().has_value());
  EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }));

  start(s, "again");
  ASSERT_TRUE(ran(2));
  launch.resume_id = kClaudeSession;
  EXPECT_EQ(argv(2), claude_args(launch).value());
  // The line above compares with the output of claude_args(); this one fixes the last two
  // arguments literally, so a resume id lost by that function would still be noticed.
  EXPECT_EQ(last_args(2, 2), (Args{"--resume", kClaudeSession}));
  // Never reaped while a turn runs.
  *now_ += 3600s;
  EXPECT_FALSE(s.reap_idle_process());
  EXPECT_EQ(done_error(turn(s).back()), std::nullopt);
}

// A resume id given at opening holds until the CLI reports one of its own, which then replaces it.
// The recording reports a different id, so the two can be told apart.
TEST_F(Session, ClaudeOpenedWithAResumeIdStartsWithIt) {
  CliSessionConfig c = config(Provider::Claude);
  c.resume_id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  c.model = "sonnet";
  CliSession s = session(Provider::Claude, "replay:" + kClaudeToolTurn, c);
  EXPECT_EQ(s.current_resume_id(), c.resume_id);
  start(s);
  EXPECT_EQ(last_args(1, 4), (Args{"--model", "sonnet", "--resume", *c.resume_id}));
  turn(s);
  EXPECT_EQ(s.current_resume_id(), kClaudeSession);
}

TEST_F(Session, TheUserLineCarriesThePromptAsOneJsonString) {
  CliSession s = session(Provider::Claude, "replay:" + kClaudeToolTurn);
  start(s, std::string("q\"b\\s\nl/s\xc3\xa9\x01", 12));
  EXPECT_TRUE(stdin_becomes(1, "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"q\\\"b\\\\s\\nl/s\xc3\xa9\\u0001\"}}\n"));
  turn(s);
}

// The id counter belongs to the session and not to the process: the first run gets id 0 and the
// second gets id 1. The interrupts sent while idle use up no id, or the second run would see a
// higher one.
TEST_F(Session, InterruptIdsCountAcrossRestartsAndNothingIsWrittenWhileIdle) {
  CliSession s = session(Provider::Claude, "hang:" + kClaudeToolTurn);
  interrupt(s);  // no turn, no process
  EXPECT_EQ(runs(), 0);
  start(s);
  const std::string user = claude_user_line("hello") + "\n";
  // Waits for the text so that the interrupt falls in the middle of a turn that has produced
  // output.
  through(s, "text");
  interrupt(s);
  EXPECT_TRUE(stdin_becomes(1, user + claude_interrupt_line(0) + "\n"));
  auto rest = turn(s);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(done_error(rest.back()), "interrupted");
  interrupt(s);  // idle again: nothing written
  *now_ += 600s;
  ASSERT_TRUE(s.reap_idle_process());
  // The log is compared again after the idle interrupt and the reap. A line written by that
  // interrupt would make it longer.
  EXPECT_EQ(stdin_of(1), user + claude_interrupt_line(0) + "\n");

  start(s, "again");
  ASSERT_TRUE(ran(2));
  EXPECT_EQ(last_args(2, 2), (Args{"--resume", *s.current_resume_id()}));
  through(s, "init");
  interrupt(s);
  EXPECT_TRUE(stdin_becomes(2, claude_user_line("again") + "\n" + claude_interrupt_line(1) + "\n"));
  EXPECT_EQ(done_error(turn(s).back()), "interrupted");
}

// The first run plays its turn and then closes its input, so the second prompt cannot reach it.
// The session must start a new process that resumes the conversation, and send the prompt there.
TEST_F(Session, ClaudeThatClosedItsInputIsRestartedOnceAndGetsTheLineOnce) {
  CliSession s = session(Provider::Claude, "close-after:" + kClaudeToolTurn + ",replay:" + kClaudeToolTurn);
  start(s);
  turn(s);
  // The session still holds the first process here, so the next start has to deal with the closed
  // input and is not just a plain launch.
  ASSERT_TRUE(s.process().has_value());
  const int first_pid = pid_file(1, "pid");
  start(s, "second");
  ASSERT_TRUE(ran(2));
  // The whole log is compared, so a prompt delivered twice would fail as surely as a missing one.
  EXPECT_TRUE(stdin_becomes(2, claude_user_line("second") + "\n"));
  EXPECT_EQ(last_args(2, 2), (Args{"--resume", kClaudeSession}));
  EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }));
  EXPECT_EQ(done_error(turn(s).back()), std::nullopt);
  // Two runs in total: the restart was not itself repeated.
  EXPECT_EQ(runs(), 2);
}

TEST_F(Session, AClaudeThatDiedBetweenTurnsIsReplacedAtTheNextTurn) {
  CliSession s = session(Provider::Claude, "replay:" + kClaudeToolTurn);
  start(s);
  turn(s);
  const int first_pid = pid_file(1, "pid");
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  // Until its exit can be reported (a zombie leader may still wait for its
  // other threads); it is left unreaped for the session to see.
  ASSERT_TRUE(eventually([&] {
    // With WNOHANG, waitid() also returns 0 when no exit is ready, and then leaves si_pid at 0;
    // hence the zeroed struct and the si_pid test. WNOWAIT leaves the child waitable, so the
    // session can still collect the exit status itself.
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(first_pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
  }));
  start(s, "after the crash");
  ASSERT_TRUE(ran(2));
  // The id reported in the first run outlives the crash, so the conversation goes on in the new
  // process.
  EXPECT_EQ(last_args(2, 2), (Args{"--resume", kClaudeSession}));
  EXPECT_TRUE(stdin_becomes(2, claude_user_line("after the crash") + "\n"));
  EXPECT_EQ(done_error(turn(s).back()), std::nullopt);
}

TEST_F(Session, StartTurnDuringATurnIsRefusedAndChangesNothing) {
  CliSession s = session(Provider::Claude, "hang:" + kClaudeToolTurn);
  start(s);
  auto again = runtime_.block_on(s.start_turn("other"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, SessionErrorKind::TurnInProgress);
  EXPECT_EQ(session_error_text(again.error()), "a turn is already in progress");
  EXPECT_TRUE(s.turn_active());
  // The running turn still delivers its events from the beginning, so the refused start consumed
  // none of them.
  EXPECT_EQ(tags(through(s, "init")), (std::vector<std::string>{"session", "init"}));
  // An exact match, so the refused prompt "other" was not written either.
  EXPECT_TRUE(stdin_becomes(1, claude_user_line("hello") + "\n"));
  EXPECT_EQ(runs(), 1);
}

// The plan names a Claude recording for both providers, which does not matter because no process
// is started.
TEST_F(Session, AnInvalidModelFailsEveryStartOfBothClis) {
  for (Provider p : {Provider::Claude, Provider::Codex}) {
    CliSessionConfig c = config(p);
    c.model = "--yolo";
    CliSession s = session(p, "replay:" + kClaudeToolTurn, c);
    // The second attempt must give the same error. Had the first left its turn marked active, the
    // second would fail with TurnInProgress instead.
    for (int i = 0; i < 2; ++i) {
      auto r = runtime_.block_on(s.start_turn("hello"));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(session_error_text(r.error()), "launch arguments could not be built: invalid model name");
      EXPECT_FALSE(s.turn_active());
    }
  }
  EXPECT_EQ(runs(), 0);
}

TEST_F(Session, AMissingCliFailsToStart) {
  CliSessionConfig c = config(Provider::Codex);
  // The directory exists but has no such entry, so the arguments are built normally and it is the
  // launch that fails.
  c.cli_path = dir_ / "bin/nothing";
  CliSession s = session(Provider::Codex, "replay:" + kCodexToolTurn, c);
  auto r = runtime_.block_on(s.start_turn("hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SessionErrorKind::Spawn);
  EXPECT_TRUE(session_error_text(r.error()).starts_with("failed to start the CLI: ")) << session_error_text(r.error());
}

// Codex gets a new process for each turn, so the three plan steps are three turns: one that fails,
// one that completes and one that resumes.
TEST_F(Session, CodexResumesAThreadOnlyAfterATurnOfItCompleted) {
  CliSession s = session(Provider::Codex, "replay:codex-exec-loopback-mock-http-401,replay:" + kCodexToolTurn +
                                              ",replay:codex-exec-loopback-mock-resume");
  start(s, "first\nturn");
  CodexLaunch launch{dir_ / "work", config(Provider::Codex).mcp, std::nullopt, std::nullopt, "first\nturn"};
  EXPECT_EQ(argv(1), codex_exec_args(launch).value());
  auto failed = turn(s);
  // Codex receives the prompt as plain text followed by a newline, unlike Claude's JSON line. The
  // turn has ended, so the log is read without waiting.
  EXPECT_EQ(stdin_of(1), "first\nturn\n");
  EXPECT_EQ(done_error(failed.back()), "cli_auth_error");
  // The failed turn must leave no id behind, or the next run would try to resume its thread.
  EXPECT_EQ(s.current_resume_id(), std::nullopt);

  start(s);
  const Args second = argv(2);
  // Looks for the word itself among the arguments, since a first start and a resume differ by it.
  EXPECT_EQ(std::count(second.begin(), second.end(), "resume"), 0);
  auto events = turn(s);
  EXPECT_EQ(tags(events), (std::vector<std::string>{"session", "other", "thinking", "tool_use", "tool_result", "text",
                                                    "usage", "turn_done"}));
  EXPECT_EQ(done_error(events.back()), std::nullopt);
  EXPECT_EQ(s.current_resume_id(), kCodexThread);

  start(s, "third");
  launch.prompt = "third";
  launch.resume_id = kCodexThread;
  // Now that a turn has completed, its thread id goes into the arguments together with the new
  // prompt.
  EXPECT_EQ(argv(3), codex_exec_args(launch).value());
  EXPECT_EQ(done_error(turn(s).back()), std::nullopt);
  // Usage as the CLI gives it: cumulative per thread.
  EXPECT_EQ(s.current_resume_id(), kCodexThread);
}

TEST_F(Session, CodexGetsTheGoalsFeatureDisabledWhenTheProbeSawIt) {
  CliSessionConfig c = config(Provider::Codex);
  c.codex_disable_goals = true;
  CliSession s = session(Provider::Codex, "replay:codex-exec-loopback-mock-extra-disable-goals", c);
  start(s);
  const Args a = argv(1);
  // Counts arguments that are exactly "goals", so the option must be there and must not be
  // doubled.
  EXPECT_EQ(std::count(a.begin(), a.end(), "goals"), 1);
  EXPECT_EQ(done_error(turn(s).back()), std::nullopt);
}

// The fake is asked for a child of its own, to show that the interrupt ends the whole process
// group. Signalling just the CLI would leave that grandchild running.
TEST_F(Session, AnInterruptEndsAnEndlessCodexTurnAndItsWholeGroup) {
  CliSession s = session(Provider::Codex, "hang:" + kCodexToolTurn, config(Provider::Codex),
                         {{"FAKE_CHAT_GRANDCHILD", "1"}});
  start(s);
  through(s, "text");
  const int pid = pid_file(1, "pid");
  const int grandchild = pid_file(1, "grandchild");
  // For Codex an interrupt ends the process. For Claude it is a line on standard input, and the
  // process stays until it is reaped.
  interrupt(s);
  auto rest = turn(s);
  // through() has already taken the events up to the text, and the hanging run produces no more,
  // so turn_done is left alone.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(done_error(rest.back()), "interrupted");
  EXPECT_FALSE(s.process().has_value());
  EXPECT_TRUE(eventually([&] { return process_gone(pid) && process_gone(grandchild); }));
  // The failed turn leaves no thread to resume.
  EXPECT_EQ(s.current_resume_id(), std::nullopt);
}

TEST_F(Session, ACodexPromptThatCannotBeWrittenLeavesNoProcess) {
  CliSession s = session(Provider::Codex, "close-stdin");
  // A prompt of 1 MiB is far larger than a default Linux pipe buffer of 64 KiB. It cannot simply
  // vanish into the buffer, so the write has to meet the closed reading end.
  auto r = runtime_.block_on(s.start_turn(std::string(std::size_t{1} << 20, 'x')));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(session_error_text(r.error()), "CLI I/O failed: broken pipe");
  EXPECT_FALSE(s.process().has_value());
  EXPECT_FALSE(s.turn_active());
  // The session has dropped the process by now, but the fake's log still holds its pid.
  const int pid = pid_file(1, "pid");
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(Session, OutputThatEndsMidTurnIsClassifiedFromStderrWrittenJustBeforeTheExit) {
  struct Case {
    Provider p;
    std::string text, want;
  };
  // The same usage text must give the same error for both CLIs. With no text on stderr there is
  // nothing to classify, and the result falls back to cli_crashed.
  const Case cases[] = {
      {Provider::Claude, "Error: You've hit your usage limit", "cli_rate_limited"},
      {Provider::Codex, "Error: You've hit your usage limit", "cli_rate_limited"},
      {Provider::Codex, "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.", "cli_auth_error"},
      {Provider::Claude, "", "cli_crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The fake closes its output first and writes the text a moment later:
    // the end of standard output comes before the stderr text is read.
    CliSession s = session(c.p, "stderr-exit:" + c.text);
    start(s);
    auto events = turn(s);
    // This plan plays no recording, so the turn consists of its turn_done alone.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(done_error(events.back()), c.want);
  }
}

TEST_F(Session, ALockdownViolationEndsTheTurnAndStopsTheCliGroup) {
  struct Case {
    Provider p;
    std::string stem;
    LockdownViolation violation;
    std::string error;
    // An empty list means that the tags are not checked for this case, not that no events are
    // expected.
    std::vector<std::string> handed_out;
  };
  const Case cases[] = {
      {Provider::Claude, "claude-p-trusted-cwd-no-lockdown-flags", LockdownViolation::InitToolSurface,
       "lockdown_failed", {"session", "turn_done"}},
      {Provider::Codex, "codex-exec-loopback-mock-calls-list_mcp_resources", LockdownViolation::ForeignMcp,
       "turn_aborted_policy", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    // Clearing the log restarts the numbering, so the process of each case is run 1 and
    // pid_file(1, ...) cannot read the previous case's pids.
    fs::remove_all(dir_ / "log");
    fs::create_directories(dir_ / "log");
    CliSession s = session(c.p, "hang:" + c.stem, config(c.p), {{"FAKE_CHAT_GRANDCHILD", "1"}});
    start(s);
    auto events = turn(s);
    if (!c.handed_out.empty()) {
      EXPECT_EQ(tags(events), c.handed_out);
    }
    EXPECT_EQ(done_error(events.back()), c.error);
    EXPECT_EQ(s.take_pending_violation(), c.violation);
    // Taking the violation also clears it, so a second call finds nothing and the same violation
    // is not handled twice.
    EXPECT_EQ(s.take_pending_violation(), std::nullopt);
    EXPECT_FALSE(s.process().has_value());
    const int pid = pid_file(1, "pid");
    const int grandchild = pid_file(1, "grandchild");
    EXPECT_TRUE(eventually([&] { return process_gone(pid) && process_gone(grandchild); }));
  }
}

TEST_F(Session, NothingOfALineIsHandedOutAfterTheTurnDoneItsViolationQueued) {
  // The recorded turn with its tool call's block moved into a line of three
  // blocks: a text, a built-in tool, another text.
  std::vector<std::string> lines;
  {
    std::istringstream in(read_file(bridge_test::real_fixtures() + "/" + kClaudeToolTurn + ".jsonl"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // Index 4 is the line that holds the recorded tool call. The block must match byte for byte; if
  // the recording changes, the assertion below stops the test before it can run on an unaltered
  // line.
  std::string mixed = lines.at(4);
  const std::string block = R"({"type":"tool_use","id":"toolu_mock_1","name":"mcp__tavrix__search","input":{"query":"hello","b":1,"a":2}})";
  const auto at = mixed.find(block);
  ASSERT_NE(at, std::string::npos);
  mixed.replace(at, block.size(),
                R"({"type":"text","text":"before"},{"type":"tool_use","id":"t1","name":"Read","input":{}},{"type":"text","text":"after"})");
  // Keeps the first line, the mixed line and the last line. The file goes into the directory that
  // session() searches besides the real recordings.
  bridge_test::write_file(dir_ / "recordings/claude-mixed-line.jsonl", lines.at(0) + "\n" + mixed + "\n" + lines.back() + "\n");

  CliSession s = session(Provider::Claude, "hang:claude-mixed-line,replay:" + kClaudeToolTurn);
  start(s);
  auto events = turn(s);
  // There is one text and not two: "before" precedes the built-in tool and is handed out, while
  // "after" follows the violation and is dropped together with the recording's last line.
  EXPECT_EQ(tags(events), (std::vector<std::string>{"session", "init", "text", "turn_done"}));
  EXPECT_EQ(std::get<event::Text>(events.at(2)).text, "before");
  EXPECT_EQ(done_error(events.back()), "turn_aborted_policy");
  EXPECT_EQ(s.take_pending_violation(), LockdownViolation::NativeTool);
  EXPECT_FALSE(s.process().has_value());
  // The next turn starts afresh, on a new process, with nothing left over.
  start(s, "next");
  EXPECT_EQ(tags(through(s, "init")), (std::vector<std::string>{"session", "init"}));
  EXPECT_EQ(runs(), 2);
}

// Wraps the wait in a task that block_on() can run. The shared pointer is taken by value, so the
// group stays alive while the coroutine is suspended.
rt::Task<tavrix::Result<void, rt::TaskFailure>> group_ended(std::shared_ptr<rt::TaskGroup> g) {
  co_return co_await g->wait();
}

TEST_F(Session, ReadersRunInTheSessionsTaskGroupAndEndWithIt) {
  auto group = std::make_shared<rt::TaskGroup>(runtime_.executor());
  CliSessionConfig c = config(Provider::Claude);
  // Sends the session's tasks into this group instead of the default place, so the test can count
  // them and end them from outside.
  c.start_task = in_group(group);
  CliSession s = session(Provider::Claude, "hang:" + kClaudeToolTurn, c);
  start(s);
  through(s, "init");
  // Two readers run for one CLI process.
  EXPECT_EQ(group->running(), 2u);
  // Closing the session's group ends its readers: the turn sees its output end.
  group->cancel();
  auto rest = turn(s);
  ASSERT_FALSE(rest.empty());
  // The output ended without the CLI finishing its turn, which the session reports in the same way
  // as a crash.
  EXPECT_EQ(done_error(rest.back()), "cli_crashed");
  EXPECT_TRUE(runtime_.block_on(group_ended(group)).ok());
  // A closed group starts no reader, so no process either.
  const int pid = pid_file(1, "pid");
  *now_ += 600s;
  // The result is ignored: whether a process is still held does not matter, as long as the next
  // start needs a new one.
  s.reap_idle_process();
  auto again = runtime_.block_on(s.start_turn("again"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, SessionErrorKind::Spawn);
  EXPECT_FALSE(s.process().has_value());
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

// The driver's wait: commands and events both come through, none lost.
rt::Task<std::vector<std::string>> drive(CliSession& s, rt::Receiver<int>& commands, rt::Sender<int> more) {
  // Records commands and events in one list, in the order they arrive.
  std::vector<std::string> seen;
  for (;;) {
    auto next = co_await next_event_or(s, commands);
    // Alternative 0 is a command and alternative 1 an event. Each is optional: an empty command
    // means the channel is closed, and an empty event means the turn is over and ends the loop.
    if (next.index() == 0) {
      auto& c = std::get<0>(next);
      seen.push_back(c ? "command " + std::to_string(*c) : "closed");
      // Each command below 3 sends its successor, so 1 leads to 2 and 2 to 3. New commands thus
      // arrive while events are still coming.
      if (c && *c < 3) {
        auto sent = co_await more.send(*c + 1);
        (void)sent;
      }
      continue;
    }
    auto& e = std::get<1>(next);
    if (!e) break;
    seen.emplace_back(event_tag(*e));
  }
  co_return seen;
}

TEST_F(Session, NextEventOrLosesNeitherCommandsNorEvents) {
  CliSession s = session(Provider::Claude, "replay:" + kClaudeToolTurn);
  start(s);
  // At most one command is waiting at a time, so with room for 8 the send inside drive() does not
  // have to wait.
  auto [tx, rx] = rt::channel<int>(8);
  ASSERT_TRUE(tx.try_send(1).ok());
  auto seen = runtime_.block_on(drive(s, rx, tx));
  std::vector<std::string> events, commands;
  // Anything that is not a command counts as an event, so a "closed" entry would also make the
  // event comparison fail.
  for (auto& x : seen) (x.starts_with("command") ? commands : events).push_back(x);
  EXPECT_EQ(commands, (std::vector<std::string>{"command 1", "command 2", "command 3"}));
  EXPECT_EQ(events, (std::vector<std::string>{"session", "init", "other", "thinking", "text", "tool_use",
                                              "tool_result", "text", "usage", "turn_done"}));
}

}  // namespace
