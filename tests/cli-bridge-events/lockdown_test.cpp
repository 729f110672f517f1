// The lockdown verdict per event, and what a session queues for each event.
#include <gtest/gtest.h>

#include "event_texts.hpp"
#include "tavrix/bridge/lockdown.hpp"

namespace tavrix::bridge {
namespace {

using LV = LockdownViolation;
using testing::texts_of;

// Checks the two layers of the lockdown. lockdown_verdict judges one event by itself, and a table
// covers it for both CLIs. accept_event adds the state of a turn: on a violation it queues a
// turn_done with an error in place of the event, then drops what follows until start_turn. The
// helpers here build a Claude init that passes unless a row changes one of its parts.
event::Init claude_init(std::vector<std::string> tools, std::vector<McpServerStatus> servers,
                        std::optional<std::string> auth = "none") {
  return event::Init{"m", std::move(tools), std::move(servers), std::move(auth)};
}

// Both parts must match to the letter: the table refuses "Tavrix" as a foreign server and
// "Connected" as not connected.
const McpServerStatus kOwnConnected{"tavrix", "connected"};

// Rows with two faults fix the order of the checks on a Claude init. Tool "Bash" together with
// server "other" reports InitToolSurface, so tools come before servers. A foreign server without a
// connected own one reports ForeignMcp, so that check comes before the connection.
TEST(LockdownVerdict, Table) {
  struct Case {
    const char* name;
    // Decides how strictly an init is judged. For Claude the tools, the own connection and the
    // auth source count too; for Codex an init with tool "Read", no servers and no auth source
    // passes, and just a foreign server is refused.
    bool is_codex;
    BridgeEvent event;
    // An empty value means that the event is allowed.
    std::optional<LV> expected;
  };
  // Near misses mark the edges of the text matches. "mcp__tavrix__" passes but "mcp__tavrix" does
  // not, so the closing underscores belong to the prefix. "unknown_item:" counts even with nothing
  // after it, but not without its colon or further inside a text. An empty server name is a
  // foreign server, while an absent one means a native tool.
  const std::vector<Case> cases = {
      {"claude init ok", false, claude_init({"mcp__tavrix__search"}, {kOwnConnected}), std::nullopt},
      {"claude init no tools ok", false, claude_init({}, {kOwnConnected}), std::nullopt},
      {"tool of our exact prefix", false, claude_init({"mcp__tavrix__"}, {kOwnConnected}), std::nullopt},
      {"native tool in init", false, claude_init({"mcp__tavrix__search", "Read"}, {kOwnConnected}), LV::InitToolSurface},
      {"short tool", false, claude_init({"mcp__tavrix"}, {kOwnConnected}), LV::InitToolSurface},
      {"other server's tool", false, claude_init({"mcp__other__search"}, {kOwnConnected}), LV::InitToolSurface},
      {"tools before servers", false, claude_init({"Bash"}, {{"other", "connected"}}), LV::InitToolSurface},
      {"foreign server before connection", false, claude_init({}, {kOwnConnected, {"other", "failed"}}), LV::ForeignMcp},
      {"foreign server alone", false, claude_init({}, {{"broken", "failed"}}), LV::ForeignMcp},
      {"server name case differs", false, claude_init({}, {{"Tavrix", "connected"}}), LV::ForeignMcp},
      {"no servers", false, claude_init({"mcp__tavrix__search"}, {}), LV::McpNotConnected},
      {"own server pending", false, claude_init({}, {{"tavrix", "pending"}}), LV::McpNotConnected},
      {"own server twice, once pending", false, claude_init({}, {kOwnConnected, {"tavrix", "pending"}}), LV::McpNotConnected},
      {"status case differs", false, claude_init({}, {{"tavrix", "Connected"}}), LV::McpNotConnected},
      {"no key source", false, claude_init({}, {kOwnConnected}, std::nullopt), LV::UnexpectedAuthSource},
      {"api key source", false, claude_init({}, {kOwnConnected}, "ANTHROPIC_API_KEY"), LV::UnexpectedAuthSource},
      {"codex init foreign", true, event::Init{std::nullopt, {"Read"}, {{"x", "up"}}, std::nullopt}, LV::ForeignMcp},
      {"codex init lax otherwise", true, event::Init{std::nullopt, {"Read"}, {}, std::nullopt}, std::nullopt},
      {"tool use ours", false, event::ToolUse{"t", "tavrix", "anything", "{}"}, std::nullopt},
      {"tool use built-in", false, event::ToolUse{"t", std::nullopt, "Read", "{}"}, LV::NativeTool},
      {"codex command", true, event::ToolUse{"call-1", std::nullopt, "command_execution", "{}"}, LV::NativeTool},
      {"tool use foreign", true, event::ToolUse{"t", "codex", "list_mcp_resources", "{}"}, LV::ForeignMcp},
      {"tool use empty server", true, event::ToolUse{"t", "", "x", "{}"}, LV::ForeignMcp},
      {"permission", false, event::PermissionRequest{"r", "Bash", "{}"}, LV::UnexpectedPermissionPrompt},
      {"permission codex", true, event::PermissionRequest{}, LV::UnexpectedPermissionPrompt},
      {"unknown item bare", true, event::Other{"unknown_item:"}, LV::UnknownItem},
      {"unknown block", false, event::Other{"unknown_item:assistant_block:image"}, LV::UnknownItem},
      {"unknown prefix short", true, event::Other{"unknown_item"}, std::nullopt},
      {"system other", false, event::Other{"system:status"}, std::nullopt},
      {"error other", true, event::Other{"error: unknown_item:x"}, std::nullopt},
      {"session", false, event::Session{"s"}, std::nullopt},
      {"text", false, event::Text{"unknown_item:x", TextKind::Final}, std::nullopt},
      {"thinking", true, event::Thinking{"x"}, std::nullopt},
      {"tool result", true, event::ToolResult{"t", "o", true}, std::nullopt},
      {"usage", false, event::Usage{}, std::nullopt},
      {"turn done", false, event::TurnDone{"x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lockdown_verdict(c.is_codex, c.event), c.expected) << c.name;
  }
}

TEST(LockdownVerdict, ViolationNames) {
  // The spellings are written out by hand, so a changed text fails here even if the enumerators
  // stay the same.
  const std::vector<std::pair<LV, const char*>> names = {
      {LV::NativeTool, "native_tool"},
      {LV::ForeignMcp, "foreign_mcp"},
      {LV::InitToolSurface, "init_tool_surface"},
      {LV::McpNotConnected, "mcp_not_connected"},
      {LV::UnexpectedPermissionPrompt, "unexpected_permission_prompt"},
      {LV::UnknownItem, "unknown_item"},
      {LV::UnexpectedAuthSource, "unexpected_auth_source"},
  };
  for (const auto& [v, n] : names) EXPECT_EQ(to_text(v), n);
}

TEST(LockdownVerdict, FirstForeignServer) {
  EXPECT_EQ(first_foreign_server({}), std::nullopt);
  // The status plays no part in this search: an own server that failed is still not foreign.
  const std::vector<McpServerStatus> own = {kOwnConnected, {"tavrix", "failed"}};
  EXPECT_EQ(first_foreign_server(own), std::nullopt);
  // With two foreign servers the earlier one in the list is reported.
  const std::vector<McpServerStatus> mixed = {kOwnConnected, {"a", "x"}, {"b", "y"}};
  EXPECT_EQ(first_foreign_server(mixed), std::optional<std::string_view>("a"));
}

// Runs events of one turn through accept_event the way a session does.
struct TurnRun {
  // Carried from one feed to the next, so an early violation affects later events until start_turn
  // is called.
  TurnLockdown state;
  std::vector<std::string> queued;
  int stops = 0;
  void feed(bool is_codex, BridgeEvent e) {
    auto a = accept_event(state, is_codex, std::move(e));
    if (a.stop_cli) ++stops;
    // An empty queue means the event was dropped and leaves no trace in the record.
    if (a.queue) queued.push_back(to_json(*a.queue));
  }
};

TEST(AcceptEvent, ViolationEndsTheTurnAndDropsTheRest) {
  TurnRun run;
  run.feed(false, event::Text{"a", TextKind::Final});
  // A tool use without a server is a NativeTool violation; the queue gets the policy turn_done
  // instead of this event.
  run.feed(false, event::ToolUse{"t", std::nullopt, "Read", "{}"});
  run.feed(false, event::Text{"b", TextKind::Final});
  // This would be a violation by itself, but the turn is already aborted: the stop count stays at
  // 1 and NativeTool stays the recorded reason.
  run.feed(false, event::PermissionRequest{});
  // The CLI's own end of turn is dropped too, so the turn is reported as done once.
  run.feed(false, event::TurnDone{});
  EXPECT_EQ(run.queued, (std::vector<std::string>{R"({"type":"text","data":{"text":"a","kind":"final"}})",
                                                  R"({"type":"turn_done","data":{"error":"turn_aborted_policy"}})"}));
  EXPECT_EQ(run.stops, 1);
  EXPECT_TRUE(run.state.aborted);
  EXPECT_EQ(run.state.pending_violation, LV::NativeTool);

  // The next turn starts clean.
  run.state.start_turn();
  // start_turn resets the lockdown state but not this test record, which would otherwise still
  // hold the two earlier texts.
  run.queued.clear();
  run.feed(false, event::Text{"c", TextKind::Final});
  EXPECT_EQ(run.queued.size(), 1u);
  EXPECT_EQ(run.state.pending_violation, std::nullopt);
}

TEST(AcceptEvent, InitViolationIsLockdownFailed) {
  TurnRun run;
  run.feed(false, event::Session{"s"});
  // A violation found in an init gives "lockdown_failed", unlike the "turn_aborted_policy" of a
  // violation by a tool use.
  run.feed(false, claude_init({"mcp__tavrix__search", "Read"}, {kOwnConnected}));
  EXPECT_EQ(run.queued, (std::vector<std::string>{R"({"type":"session","data":"s"})",
                                                  R"({"type":"turn_done","data":{"error":"lockdown_failed"}})"}));
  EXPECT_EQ(run.state.pending_violation, LV::InitToolSurface);
}

TEST(AcceptEvent, TurnDoneErrorsAreClassified) {
  // Matching ignores letter case, yet a text that matches no class comes back with its capitals
  // intact, so a lowered copy must not leak into the result.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"API Error: 401 UNAUTHORIZED", "cli_auth_error"},
      {"exceeded retry limit: Rate Limit hit", "cli_rate_limited"},
      {"interrupted", "interrupted"},
      {"Some Other Failure", "Some Other Failure"},
  };
  for (const auto& [in, out] : cases) {
    // A new state per row keeps one result from influencing the next.
    TurnLockdown st;
    auto a = accept_event(st, true, event::TurnDone{in});
    // ASSERT leaves the test here, before an empty optional would be dereferenced below.
    ASSERT_TRUE(a.queue);
    EXPECT_EQ(*a.queue, BridgeEvent(event::TurnDone{out})) << in.value_or("none");
    // A turn that ends with an error is no violation, so the CLI is not stopped for it.
    EXPECT_FALSE(a.stop_cli);
  }
}

TEST(AcceptEvent, AcceptedEventsPassUnchanged) {
  TurnLockdown st;
  const BridgeEvent use = event::ToolUse{"t", "tavrix", "search", R"({"q":1})"};
  auto a = accept_event(st, false, use);
  ASSERT_TRUE(a.queue);
  EXPECT_EQ(*a.queue, use);
  EXPECT_FALSE(st.aborted);
}

}  // namespace
}  // namespace tavrix::bridge
