// Tool calls of whole sessions: opened by open_session, a fake Claude that
// starts the real tavrix-mcp from its --mcp-config file and calls a tool
// through it, the loopback host and relay, and a stand-in for the page that
// answers through the pending table. A call after the turn, the shim killed
// while its call waits, and a session closed while its call waits.

#include <gtest/gtest.h>

#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/host/open_session.hpp"
#include "tavrix/host/session_commands.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"
#include "tavrix/runtime/timeout.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitable when it inlines
// these test coroutines (its own operator new and delete, not a mismatch).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrix::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer_call;
using testing::eventually;
using testing::PageEvents;
using testing::port_refuses;
using testing::post_request;
using testing::RawConn;

const bool sigpipe_ignored = (process::ignore_sigpipe(), true);
// Bounds that only guard against a hang; each is far below the host's 30 s
// tool-call limit, so a call that waits for that limit fails the test.
constexpr auto kPageLimit = 15s;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// What an open session left on disk, as its shim finds it.
struct Opened {
  Uuid id;
  fs::path run;
  fs::path work;
  std::uint16_t port = 0;
  std::string secret;
};

class ToolSessions : public ::testing::Test {
 public:
  ToolSessions() {
    root = fs::temp_directory_path() / ("tavrix-tool-sessions-" + new_uuid_v4().to_string());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "log");
    fs::create_symlink(TAVRIX_FAKE_CHAT, root / "bin" / "claude");
    fs::create_symlink(TAVRIX_FAKE_CHAT, root / "bin" / "codex");
    HostConfig config{.cli_root = root / "cli",
                      .shim_path = TAVRIX_MCP_PROGRAM,
                      .history_roots = bridge::HistoryRoots{root / "claude", root / "codex"}};
    bridge::EnvPairs env = {{"FAKE_CHAT_DIR", (root / "log").string()},
                            {"FAKE_CHAT_PLAN", "mcp:claude-p-launch-args-loopback-mock-tool-turn"},
                            {"FAKE_CLI_FIXTURES", std::string(TAVRIX_TEST_DATA) + "/real-cli"}};
    auto sink = std::make_shared<PendingToolCallSink>(pending, page.emitter());
    auto created = create_host(std::move(config), std::move(sink), std::move(env));
    host.emplace(std::move(created.host));
    events.emplace(std::move(created.events));
  }
  ~ToolSessions() override {
    runtime.block_on(close_all(this));
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static rt::Task<void> close_all(ToolSessions* t) { co_await close_all_sessions(*t->host); }

  static rt::Task<Result<Uuid, HostError>> open(ToolSessions* t, bridge::Provider provider) {
    const rt::Executor ex = co_await rt::this_executor();
    SessionSpec s;
    s.provider = provider;
    s.cli_path = t->root / "bin" / bridge::wire_name(provider);
    s.instructions = "Be brief.";
    s.tools = json::Array{json::Object{{"name", "echo"}, {"description", "gives back"}, {"input_schema", json::Object{}}}};
    s.model = default_model(s.provider);
    co_return open_session(*t->host, ex, std::move(s));
  }

  // Claude's session, as its shim finds it through mcp.json.
  std::optional<Opened> open_one() {
    auto id = runtime.block_on(open(this, bridge::Provider::Claude));
    EXPECT_TRUE(id);
    if (!id) return std::nullopt;
    Opened o;
    o.id = *id;
    o.run = run_dir(root / "cli", bridge::Provider::Claude, o.id);
    const auto config = json::read_strict(read_file(o.run / "mcp.json"));
    EXPECT_TRUE(config);
    if (!config) return std::nullopt;
    const auto& env = config->at("mcpServers").at("tavrix").at("env");
    const std::string url(env.at("TAVRIX_HOST_URL").as_string());
    o.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    o.secret = read_file(std::string(env.at("TAVRIX_SECRET_FILE").as_string()));
    for (const auto& e : fs::directory_iterator(work_base(root / "cli", bridge::Provider::Claude))) {
      if (!known_work.contains(e.path())) o.work = e.path();
    }
    known_work.insert(o.work);
    return o;
  }

  // What each later-opened session's CLI does.
  void use_plan(const std::string& plan) {
    for (auto& [key, value] : host->extra_env)
      if (key == "FAKE_CHAT_PLAN") value = plan;
  }

  static rt::Task<Result<Uuid, HostError>> send_to(ToolSessions* t, Uuid id, std::string text) {
    co_return co_await send_message(*t->host, id, text, "");
  }
  // Asks the fake CLI to call `tool` with `arguments` through its shim.
  std::optional<Uuid> ask_for_tool(const Opened& s, std::string_view tool, std::string_view arguments) {
    auto turn = runtime.block_on(
        send_to(this, s.id, R"({"tool":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}"));
    EXPECT_TRUE(turn) << host_error_text(turn.error());
    if (!turn) return std::nullopt;
    return *turn;
  }

  static rt::Task<Result<void, HostError>> close(ToolSessions* t, Uuid id) {
    co_return co_await close_session(*t->host, id, false);
  }

  static rt::Task<std::optional<EventEnvelope>> next_envelope(ToolSessions* t) {
    auto got = co_await rt::with_timeout(kPageLimit, t->events->recv());
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }
  // The session's envelopes up to its turn's TurnDone; other sessions'
  // envelopes are kept for them.
  std::vector<EventEnvelope> turn_of(const Uuid& session) {
    std::vector<EventEnvelope> out;
    for (;;) {
      auto& mine = held[session];
      if (mine.empty()) {
        auto e = runtime.block_on(next_envelope(this));
        if (!e) {
          ADD_FAILURE() << "the turn did not end";
          return out;
        }
        held[e->session_id].push_back(std::move(*e));
        continue;
      }
      out.push_back(std::move(mine.front()));
      mine.pop_front();
      const auto* b = std::get_if<provider_event::Bridge>(&out.back().event);
      if (b && std::holds_alternative<bridge::event::TurnDone>(b->event)) return out;
    }
  }

  fs::path root;
  rt::Runtime runtime;
  std::shared_ptr<PendingToolCalls> pending = std::make_shared<PendingToolCalls>();
  PageEvents page;
  std::optional<DesktopHost> host;  // touched on the loop only, as a holder of the host lock would
  std::optional<EventReceiver> events;
  std::map<Uuid, std::deque<EventEnvelope>> held;
  std::set<fs::path> known_work;
};

const bridge::event::ToolResult* tool_result(const std::vector<EventEnvelope>& turn) {
  for (const auto& e : turn) {
    const auto* b = std::get_if<provider_event::Bridge>(&e.event);
    if (!b) continue;
    if (const auto* r = std::get_if<bridge::event::ToolResult>(&b->event)) return r;
  }
  return nullptr;
}

void expect_seq_from(const std::vector<EventEnvelope>& turn, std::uint64_t first, const Uuid& turn_id) {
  for (std::size_t i = 0; i < turn.size(); ++i) {
    EXPECT_EQ(turn[i].seq, first + i);
    EXPECT_EQ(turn[i].turn_id, turn_id);
  }
}

// A turn with a tool call from the real shim: the page sees the call with
// its arguments and its answer comes back into the turn's tool result; a
// call after the turn is refused as "no_active_turn"; a shim killed while
// its call waits takes the call with it (the page's late answer is stale)
// and the session's next turn works; after the close the port refuses and
// the secret is gone.
TEST_F(ToolSessions, ACallFromTheShimIsAnsweredAndItsTurnGoesOn) {
  ASSERT_TRUE(sigpipe_ignored);
  auto s = open_one();
  ASSERT_TRUE(s);

  auto turn = ask_for_tool(*s, "echo", R"({"b":1,"a":"é"})");
  ASSERT_TRUE(turn);
  auto call = page.next(kPageLimit);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->at("name"), "echo");
  EXPECT_EQ(json::write_sorted(call->at("arguments")), R"({"a":"é","b":1})");
  EXPECT_EQ(call->at("sessionId"), s->id.to_string().c_str());
  EXPECT_EQ(call->at("turnId"), turn->to_string().c_str());
  ASSERT_TRUE(answer_call(*pending, *call, true, json::Object{{"echoed", call->at("arguments")}}));
  auto events = turn_of(s->id);
  expect_seq_from(events, 1, *turn);
  const auto* result = tool_result(events);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, R"({"echoed":{"a":"é","b":1}})");
  EXPECT_FALSE(result->is_error);

  // After the turn: refused by the turn gate.
  RawConn late(s->port);
  late.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"x","name":"echo","arguments":{}})"));
  auto refused = late.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, R"({"error":{"code":"no_active_turn"}})");

  // The shim killed while the page holds its call.
  auto second = ask_for_tool(*s, "echo", "{}");
  ASSERT_TRUE(second);
  auto held_call = page.next(kPageLimit);
  ASSERT_TRUE(held_call);
  const pid_t shim = std::stoi(read_file(root / "log" / "run-1" / "mcp-pid"));
  ASSERT_EQ(::kill(shim, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return pending->size() == 0; })) << "the killed shim's call still waits";
  EXPECT_FALSE(answer_call(*pending, *held_call, true, "late"));
  events = turn_of(s->id);
  result = tool_result(events);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().turn_id, *second);

  // The next turn: a new shim, answered with an error this time.
  auto third = ask_for_tool(*s, "echo", R"({"n":3})");
  ASSERT_TRUE(third);
  auto next_call = page.next(kPageLimit);
  ASSERT_TRUE(next_call);
  ASSERT_TRUE(answer_call(*pending, *next_call, false, json::Object{{"message", "no"}}));
  events = turn_of(s->id);
  result = tool_result(events);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(result->output, R"({"message":"no"})");
  EXPECT_FALSE(fs::exists(root / "log" / "run-2")) << "the session started a second CLI process";

  const fs::path secret_file = s->run / "secret";
  ASSERT_TRUE(fs::exists(secret_file));
  ASSERT_TRUE(runtime.block_on(close(this, s->id)));
  EXPECT_TRUE(eventually([&] { return !fs::exists(s->run) && !fs::exists(s->work); }));
  EXPECT_TRUE(port_refuses(s->port));
}

// A session closed while the page holds its call: its secret, run and work
// folders go, its port refuses, the pending table lets the call go and a
// late answer is stale; a second session's call, waiting at the same time,
// is answered afterwards and its turn ends.
TEST_F(ToolSessions, ClosingASessionWhoseCallWaitsLeavesTheOtherAlone) {
  ASSERT_TRUE(sigpipe_ignored);
  auto a = open_one();
  auto b = open_one();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(ask_for_tool(*a, "echo", R"({"who":"a"})"));
  auto first = page.next(kPageLimit);
  ASSERT_TRUE(first);
  auto b_turn = ask_for_tool(*b, "echo", R"({"who":"b"})");
  ASSERT_TRUE(b_turn);
  auto second = page.next(kPageLimit);
  ASSERT_TRUE(second);
  auto a_call = first->at("sessionId") == a->id.to_string().c_str() ? *first : *second;
  auto b_call = first->at("sessionId") == a->id.to_string().c_str() ? *second : *first;
  EXPECT_EQ(b_call.at("sessionId"), b->id.to_string().c_str());
  EXPECT_EQ(pending->size(), 2u);

  ASSERT_TRUE(runtime.block_on(close(this, a->id)));
  EXPECT_TRUE(eventually([&] { return pending->size() == 1; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(a->run) && !fs::exists(a->work); }));
  EXPECT_TRUE(port_refuses(a->port));
  EXPECT_FALSE(answer_call(*pending, a_call, true, "late"));

  ASSERT_TRUE(answer_call(*pending, b_call, true, "for b"));
  auto events = turn_of(b->id);
  expect_seq_from(events, 1, *b_turn);
  const auto* result = tool_result(events);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->output, R"("for b")");
  EXPECT_TRUE(fs::exists(b->run / "secret"));
}

// Codex names its MCP server in -c mcp_servers.tavrix.* arguments, not in
// a file: its fake starts the real shim from those, and each turn's process
// has its call answered by the page, once with a result and once with an
// error.
TEST_F(ToolSessions, ACodexSessionsCallsReachThePageAndComeBack) {
  ASSERT_TRUE(sigpipe_ignored);
  use_plan("mcp:codex-exec-launch-args-loopback-mock-tool-turn");
  auto id = runtime.block_on(open(this, bridge::Provider::Codex));
  ASSERT_TRUE(id);
  Opened s;
  s.id = *id;
  std::uint64_t seq = 1;
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "answered" : "refused");
    auto turn = ask_for_tool(s, "echo", R"({"q":"hello","list":[1,2]})");
    ASSERT_TRUE(turn);
    auto call = page.next(kPageLimit);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->at("name"), "echo");
    EXPECT_EQ(json::write_sorted(call->at("arguments")), R"({"list":[1,2],"q":"hello"})");
    EXPECT_EQ(call->at("turnId"), turn->to_string().c_str());
    ASSERT_TRUE(answer_call(*pending, *call, ok, json::Object{{"seen", ok}}));
    auto events = turn_of(s.id);  // after the first turn's conversation id, for the second
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e.seq, seq++);
    EXPECT_EQ(events.back().turn_id, *turn);
    const auto* result = tool_result(events);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, ok ? R"({"seen":true})" : R"({"seen":false})");
    EXPECT_EQ(result->is_error, !ok);
  }
  EXPECT_TRUE(fs::exists(root / "log" / "run-2")) << "each Codex turn is a process of its own";
}

}  // namespace
}  // namespace tavrix::host
