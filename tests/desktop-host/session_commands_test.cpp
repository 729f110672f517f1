// Opening sessions and the session commands on the real runtime, with the
// real loopback host and relay, and a fake CLI that replays a recording:
// what an open leaves on disk, a turn's events, the command errors, close
// with and without purge, and sign-out closing every session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "support.hpp"
#include "tavrix/bridge/history.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/host/command_args.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/host/open_session.hpp"
#include "tavrix/host/session_commands.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitable when it inlines
// these test coroutines (its own operator new and delete, not a mismatch).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrix::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool sigpipe_ignored = (process::ignore_sigpipe(), true);
using testing::RefusingSink;
const std::string kClaudeSession = "370a1266-fd76-4766-89ca-49be612124f3";


json::Array echo_tools() {
  json::Array tools;
  json::Object tool;
  tool["name"] = "echo";
  tools.push_back(std::move(tool));
  return tools;
}

class Commands : public ::testing::Test {
 public:
  Commands() {
    root = fs::temp_directory_path() / ("tavrix-commands-" + new_uuid_v4().to_string());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "log");
    fs::create_symlink(TAVRIX_FAKE_CHAT, root / "bin" / "claude");
    fs::create_symlink(TAVRIX_FAKE_CHAT, root / "bin" / "codex");
    HostConfig config{.cli_root = root / "cli",
                      .shim_path = "/opt/tavrix/tavrix-mcp",
                      .history_roots = bridge::HistoryRoots{root / "claude", root / "codex"}};
    bridge::EnvPairs env = {{"FAKE_CHAT_DIR", (root / "log").string()},
                            {"FAKE_CHAT_PLAN", "replay:claude-p-launch-args-loopback-mock-tool-turn"},
                            {"FAKE_CLI_FIXTURES", std::string(TAVRIX_TEST_DATA) + "/real-cli"}};
    auto created = create_host(std::move(config), std::make_shared<RefusingSink>(), std::move(env));
    host.emplace(std::move(created.host));
    events.emplace(std::move(created.events));
  }
  ~Commands() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  SessionSpec spec(bridge::Provider p, json::Array tools = echo_tools()) {
    SessionSpec s;
    s.provider = p;
    s.cli_path = root / "bin" / bridge::wire_name(p);
    s.instructions = "Be brief.";
    s.tools = std::move(tools);
    s.model = default_model(p);
    return s;
  }

  fs::path root;
  rt::Runtime runtime;
  std::optional<DesktopHost> host;  // touched on the loop only, as a holder of the host lock would
  std::optional<EventReceiver> events;
};

rt::Task<std::optional<EventEnvelope>> next_envelope(Commands& t) {
  auto got = co_await rt::with_timeout(5s, t.events->recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Until `done` holds, at most 2 s.
template <class F>
rt::Task<bool> eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) co_return true;
    co_await rt::sleep_for(5ms);
  }
  co_return done();
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

rt::Task<void> open_send_close(Commands& t, bool purge) {
  const rt::Executor ex = co_await rt::this_executor();
  auto opened = open_session(*t.host, ex, t.spec(bridge::Provider::Claude));
  EXPECT_TRUE(opened);
  if (!opened) co_return;
  const Uuid id = *opened;
  const fs::path run = run_dir(t.root / "cli", bridge::Provider::Claude, id);
  EXPECT_EQ(entries(run), (std::vector<fs::path>{"instructions.md", "mcp.json", "secret"}));
  const auto work = entries(work_base(t.root / "cli", bridge::Provider::Claude));
  EXPECT_EQ(work.size(), 1u);
  if (work.size() != 1) co_return;
  const fs::path work_dir = work_base(t.root / "cli", bridge::Provider::Claude) / work[0];
  const fs::path history = t.root / "claude" / "projects" / bridge::encode_project_dir(work_dir);
  fs::create_directories(history);

  auto turn = co_await send_message(*t.host, id, "hello", "");
  EXPECT_TRUE(turn);
  if (!turn) co_return;
  for (std::uint64_t seq = 1; seq <= 11; ++seq) {
    auto got = co_await next_envelope(t);
    EXPECT_TRUE(got) << seq;
    if (!got) co_return;
    EXPECT_EQ(got->session_id, id);
    EXPECT_EQ(got->turn_id, *turn);
    EXPECT_EQ(got->seq, seq);
    if (seq == 11) {
      EXPECT_EQ(got->event, ProviderEvent(provider_event::Resumable{kClaudeSession}));
    }
  }
  auto interrupted = co_await interrupt_session(*t.host, id);  // idle: accepted, nothing happens
  EXPECT_TRUE(interrupted);

  auto closed = co_await close_session(*t.host, id, purge);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(t.host->sessions.empty());
  auto late = co_await send_message(*t.host, id, "again", "");
  EXPECT_FALSE(late);
  if (!late) {
    EXPECT_EQ(late.error(), HostError(host_error::UnknownSession{}));
  }
  auto twice = co_await close_session(*t.host, id, false);
  EXPECT_FALSE(twice);
  auto gone = [&] { return !fs::exists(run) && !fs::exists(work_dir); };
  EXPECT_TRUE(co_await eventually(gone));
  EXPECT_EQ(fs::exists(history), !purge);
}

TEST_F(Commands, OpenSendAndCloseWithAndWithoutPurge) {
  ASSERT_TRUE(sigpipe_ignored);
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "keep history");
    runtime.block_on(open_send_close(*this, purge));
  }
}

rt::Task<void> refusals(Commands& t) {
  const rt::Executor ex = co_await rt::this_executor();
  auto bad = open_session(*t.host, ex, t.spec(bridge::Provider::Codex, json::Array{}));
  EXPECT_FALSE(bad);
  if (!bad) {
    EXPECT_EQ(bad.error(), HostError(host_error::InvalidTools{}));
  }
  EXPECT_FALSE(fs::exists(t.root / "cli"));  // nothing made
  const Uuid nobody = new_uuid_v4();
  auto empty = co_await send_message(*t.host, nobody, " \t\n", "");
  EXPECT_EQ(empty.error(), HostError(host_error::EmptyMessage{}));  // the checks come before the lookup
  auto unknown = co_await send_message(*t.host, nobody, "hi", "");
  EXPECT_EQ(unknown.error(), HostError(host_error::UnknownSession{}));
  auto interrupt = co_await interrupt_session(*t.host, nobody);
  EXPECT_EQ(interrupt.error(), HostError(host_error::UnknownSession{}));
  auto close = co_await close_session(*t.host, nobody, true);
  EXPECT_EQ(close.error(), HostError(host_error::UnknownSession{}));

  // A launch file that cannot be written: the loopback host goes with its
  // secret, the work folder too; the run folder stays for the next start.
  t.host->config.shim_path = std::string("/opt/\xff/tavrix-mcp");  // not valid UTF-8
  auto unprepared = open_session(*t.host, ex, t.spec(bridge::Provider::Claude));
  t.host->config.shim_path = "/opt/tavrix/tavrix-mcp";
  EXPECT_FALSE(unprepared);
  if (!unprepared) {
    EXPECT_EQ(unprepared.error(), HostError(host_error::PrepareFailed{"invalid path"}));
    EXPECT_EQ(host_error_text(unprepared.error()), "could not prepare the session: invalid path");
  }
  EXPECT_TRUE(t.host->sessions.empty());
  EXPECT_TRUE(entries(work_base(t.root / "cli", bridge::Provider::Claude)).empty());
  const auto runs = entries(t.root / "cli" / "claude" / "run");
  EXPECT_EQ(runs.size(), 1u);
  if (runs.size() == 1) {
    EXPECT_EQ(entries(t.root / "cli" / "claude" / "run" / runs[0]), (std::vector<fs::path>{"instructions.md"}));
  }

  // A Codex session's run folder holds only its secret.
  auto codex = open_session(*t.host, ex, t.spec(bridge::Provider::Codex));
  EXPECT_TRUE(codex);
  if (codex) {
    EXPECT_EQ(entries(run_dir(t.root / "cli", bridge::Provider::Codex, *codex)), (std::vector<fs::path>{"secret"}));
  }
  co_await close_all_sessions(*t.host);
}

TEST_F(Commands, RefusalsComeInTheirOrderAndABadToolListMakesNothing) { runtime.block_on(refusals(*this)); }

rt::Task<void> sign_out_closes_all(Commands& t) {
  const rt::Executor ex = co_await rt::this_executor();
  std::vector<std::shared_ptr<ToolRelay>> relays;
  std::vector<fs::path> runs;
  for (auto p : {bridge::Provider::Claude, bridge::Provider::Codex, bridge::Provider::Claude}) {
    auto id = open_session(*t.host, ex, t.spec(p));
    EXPECT_TRUE(id);
    if (!id) co_return;
    relays.push_back(t.host->sessions.at(*id).relay);
    runs.push_back(run_dir(t.root / "cli", p, *id));
  }
  co_await sign_out(*t.host);
  EXPECT_TRUE(t.host->sessions.empty());
  for (const auto& r : relays) EXPECT_TRUE(r->signed_out());
  auto all_gone = [&] {
    for (const auto& r : runs)
      if (fs::exists(r)) return false;
    return entries(work_base(t.root / "cli", bridge::Provider::Claude)).empty() &&
           entries(work_base(t.root / "cli", bridge::Provider::Codex)).empty();
  };
  EXPECT_TRUE(co_await eventually(all_gone));
  // Sessions opened afterwards are not signed out.
  auto again = open_session(*t.host, ex, t.spec(bridge::Provider::Claude));
  EXPECT_TRUE(again);
  if (again) {
    EXPECT_FALSE(t.host->sessions.at(*again).relay->signed_out());
  }
  co_await close_all_sessions(*t.host);
}

TEST_F(Commands, SignOutClosesEverySession) { runtime.block_on(sign_out_closes_all(*this)); }

// Polls `done` on the loop until it holds; the bound is a hang guard only.
template <class F>
rt::Task<bool> within_guard(F done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await rt::sleep_for(2ms);
  }
  co_return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the fake's main thread sleeps in the kernel: a writer blocked on a
// full pipe waits in the pipe's write (pipe_write, anon_pipe_write, or
// pipe_wait on older kernels).
bool blocked_writing_a_pipe(int pid) {
  const std::string where = read_text("/proc/" + std::to_string(pid) + "/wchan");
  return where.find("pipe_w") != std::string::npos;
}

std::optional<int> pid_of_run(const fs::path& log) {
  std::ifstream in(log / "run-1" / "pid");
  int pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

// A message at the length limit in three-byte characters: about 600 KB, far
// more than a pipe holds.
std::string near_limit_message() {
  std::string text;
  for (std::size_t i = 0; i < kMaxMessageChars; ++i) text += "\u6f22";
  return text;
}

// A send that runs on its own, and what it was answered.
struct PendingSend {
  std::optional<Result<Uuid, HostError>> answer;
  rt::Event answered;
};

rt::Task<void> send_and_keep(Commands& t, Uuid id, std::string text, std::shared_ptr<PendingSend> send) {
  auto turn = co_await send_message(*t.host, id, std::move(text), "");
  send->answer.emplace(std::move(turn));
  send->answered.notify();
}

// A Claude session whose CLI logs to `log`, follows `plan` and first prints
// `idle_lines` (count:bytes) before it reads its input.
Result<Uuid, HostError> open_printing_claude(Commands& t, const rt::Executor& ex, const fs::path& log,
                                             const std::string& plan, const std::string& idle_lines) {
  fs::create_directories(log);
  t.host->extra_env = {{"FAKE_CHAT_DIR", log.string()},
                       {"FAKE_CHAT_PLAN", plan},
                       {"FAKE_CHAT_IDLE_LINES", idle_lines},
                       {"FAKE_CLI_FIXTURES", std::string(TAVRIX_TEST_DATA) + "/real-cli"}};
  return open_session(*t.host, ex, t.spec(bridge::Provider::Claude));
}

// Lines a Claude prints before it reads its input (between turns, or at its
// start) wait in the session's line queue and then in the pipe; the driver
// takes them only once the turn has started. While they fit, a message of
// any allowed length gets through; once they do not, the CLI blocks on its
// output, never reads the message, and the send (which holds the host lock
// in the product) waits until the CLI is killed.
rt::Task<void> idle_output_then_a_long_message(Commands& t) {
  const rt::Executor ex = co_await rt::this_executor();
  const std::string message = near_limit_message();
  const std::string user_line_start = R"({"type":"user","message":{"role":"user","content":")";

  // 200 lines of 200 bytes: 64 queued, the rest well inside the pipe.
  {
    const fs::path log = t.root / "log-small";
    auto id = open_printing_claude(t, ex, log, "replay:claude-p-launch-args-loopback-mock-tool-turn", "200:200");
    EXPECT_TRUE(id);
    if (!id) co_return;
    auto turn = co_await send_message(*t.host, *id, message, "");
    EXPECT_TRUE(turn);
    if (!turn) co_return;
    // The idle lines come first, as the turn's own, then the recorded turn.
    std::size_t status_lines = 0, seen = 0;
    for (;;) {
      auto got = co_await next_envelope(t);
      EXPECT_TRUE(got);
      if (!got) co_return;
      ++seen;
      EXPECT_EQ(got->seq, seen);
      const auto* bridged = std::get_if<provider_event::Bridge>(&got->event);
      if (bridged && std::holds_alternative<bridge::event::Other>(bridged->event)) ++status_lines;
      if (std::holds_alternative<provider_event::Resumable>(got->event)) break;
    }
    EXPECT_GE(status_lines, 200u);
    const std::string read = read_text(log / "run-1" / "stdin");
    EXPECT_TRUE(read.starts_with(user_line_start) && read.ends_with("\"}}\n") &&
                read.find(message) != std::string::npos)
        << "the whole message reached the CLI";
    EXPECT_TRUE(co_await close_session(*t.host, *id, false));
  }

  // 200 lines of 2,000 bytes: more than the queue and the pipe hold.
  {
    const fs::path log = t.root / "log-large";
    // After the kill the session starts one more process for the message;
    // that one closes its input, so the send fails instead of going on.
    auto id = open_printing_claude(t, ex, log, "replay:claude-p-launch-args-loopback-mock-tool-turn,close-stdin",
                                   "200:2000");
    EXPECT_TRUE(id);
    if (!id) co_return;
    auto send = std::make_shared<PendingSend>();
    rt::spawn(ex, send_and_keep(t, *id, message, send));
    std::optional<int> pid;
    auto blocked = [&] {
      if (!pid) pid = pid_of_run(log);
      return pid && blocked_writing_a_pipe(*pid);
    };
    EXPECT_TRUE(co_await within_guard(blocked)) << "the CLI blocks on its full output";
    if (!pid) co_return;
    // Stuck for good: the CLI has read nothing, so the message cannot have
    // been written, and the send has no answer.
    EXPECT_EQ(read_text(log / "run-1" / "stdin"), "");
    EXPECT_FALSE(send->answer.has_value());
    ::kill(-*pid, SIGKILL);
    auto woke = co_await rt::with_timeout(60s, send->answered.wait());  // a hang guard only
    EXPECT_TRUE(woke);
    const auto& answer = send->answer;
    EXPECT_TRUE(answer && !*answer);
    if (answer && !*answer) {
      EXPECT_EQ(host_error_text(answer->error()), "CLI I/O failed: broken pipe");
    }
    EXPECT_TRUE(co_await close_session(*t.host, *id, false));
  }
}

TEST_F(Commands, IdleOutputThatOverfillsThePipeStallsALongMessageUntilTheCliIsKilled) {
  ASSERT_TRUE(sigpipe_ignored);
  runtime.block_on(idle_output_then_a_long_message(*this));
}

// Children of this process ("pid (name)" each), or only those that have
// exited and were not reaped.
std::vector<std::string> children(bool zombies_only) {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const std::size_t close = stat.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && (state == "Z" || !zombies_only)) out.push_back(stat.substr(0, close + 1));
  }
  return out;
}

// The agent message of a turn of the descriptor-reporting Codex, up to its
// TurnDone and, on a session's first turn, the thread id announced after it.
rt::Task<std::optional<std::string>> reported_fds(Commands& t, const Uuid& session, const Uuid& turn,
                                                  bool first_turn) {
  std::optional<std::string> fds;
  for (;;) {
    auto got = co_await next_envelope(t);
    if (!got) co_return std::nullopt;
    EXPECT_EQ(got->session_id, session);
    EXPECT_EQ(got->turn_id, turn);
    const auto* bridged = std::get_if<provider_event::Bridge>(&got->event);
    if (!bridged) continue;
    if (const auto* text = std::get_if<bridge::event::Text>(&bridged->event)) fds = text->text;
    if (std::holds_alternative<bridge::event::TurnDone>(bridged->event)) break;
  }
  if (first_turn) {
    auto resumable = co_await next_envelope(t);
    EXPECT_TRUE(resumable && std::holds_alternative<provider_event::Resumable>(resumable->event));
  }
  co_return fds;
}

rt::Task<void> children_inherit_nothing(Commands& t) {
  const rt::Executor ex = co_await rt::this_executor();
  // A Claude whose process stays alive between turns, with its pipes open.
  auto claude = open_session(*t.host, ex, t.spec(bridge::Provider::Claude));
  EXPECT_TRUE(claude);
  if (!claude) co_return;
  auto first = co_await send_message(*t.host, *claude, "hello", "");
  EXPECT_TRUE(first);
  for (int i = 0; first && i < 11; ++i) EXPECT_TRUE(co_await next_envelope(t));
  // Two Codex sessions, so two more loopback listeners are live; each turn
  // is a new process that reports what it inherited.
  std::vector<Uuid> codex;
  for (int i = 0; i < 2; ++i) {
    SessionSpec spec = t.spec(bridge::Provider::Codex);
    spec.cli_path = TAVRIX_FAKE_CODEX_FDS;
    auto id = open_session(*t.host, ex, std::move(spec));
    EXPECT_TRUE(id);
    if (!id) co_return;
    codex.push_back(*id);
  }
  for (int turn = 0; turn < 20; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn + 1));
    const Uuid session = codex[static_cast<std::size_t>(turn % 2)];
    auto sent = co_await send_message(*t.host, session, "list them", "");
    EXPECT_TRUE(sent);
    if (!sent) co_return;
    auto fds = co_await reported_fds(t, session, *sent, turn < 2);
    EXPECT_EQ(fds, std::optional<std::string>("fds: 0 1 2"));
  }
  // Each Codex session keeps its last process unreaped while idle, on
  // purpose: its group id stays its own, so the group can still be killed
  // safely. Every earlier one was reaped.
  auto at_most_the_last_two = [] { return children(true).size() <= 2; };
  EXPECT_TRUE(co_await eventually(at_most_the_last_two)) << ::testing::PrintToString(children(true));
  // Closed and awaited, the sessions leave no child at all.
  auto ends = co_await close_all_sessions(*t.host);
  co_await await_session_ends(std::move(ends));
  EXPECT_EQ(children(false), std::vector<std::string>{});
}

// A CLI child gets only its three standard streams: no loopback listener, no
// pipe end of another session's CLI, no secret file; and CLI processes that
// ended do not pile up as zombies.
TEST_F(Commands, CliChildrenInheritOnlyTheirStandardStreamsAndLeaveNoZombie) {
  runtime.block_on(children_inherit_nothing(*this));
}

}  // namespace
}  // namespace tavrix::host
