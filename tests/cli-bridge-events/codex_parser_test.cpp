// Codex `exec --json` lines to bridge events, with the parser's per-turn state.
#include <gtest/gtest.h>

#include "event_texts.hpp"
#include "tavrix/bridge/codex_parser.hpp"

namespace tavrix::bridge {
namespace {

using testing::LineCase;
using testing::texts_of;

// Joins the expected text without escaping anything, so callers pass parts in their final form.
// The server is a JSON value: null goes in bare and a name brings its own quotes, as in "tavrix"
// with quotes. The input is JSON text inside a JSON string, so its inner quotes already carry a
// backslash.
std::string use(const char* id, const char* server, const char* name, const char* input) {
  std::string s = std::string(R"({"type":"tool_use","data":{"id":")") + id + R"(","server":)" + server +
                  R"(,"name":")" + name + R"(","input":")" + input + R"("}})";
  return s;
}
// The output must be escaped by the caller too: the raw literal a\nb holds a backslash and an n,
// which is how a line feed looks in the event text.
std::string result(const char* id, const char* output, bool is_error) {
  return std::string(R"({"type":"tool_result","data":{"id":")") + id + R"(","output":")" + output +
         R"(","is_error":)" + (is_error ? "true" : "false") + "}}";
}

// Each line is parsed on a fresh state.
TEST(CodexParser, SingleLinesTable) {
  // Among the turn rows, usage gives an event only if the member is present; an empty object or an
  // array then counts as zeros. Unlike in the Claude table, reasoning tokens are carried over,
  // here as 4. A failed turn takes error.message, or the word "error" if that is empty or missing.
  // A top-level error line does not end the turn: it becomes an other event, where an empty
  // message is kept as "error: " and a missing one gives "error: error".
  const std::vector<LineCase> cases = {
      {"blank", "   ", {}},
      {"not json", "Reconnecting...", {}},
      {"not object", R"("thread.started")", {}},
      {"no type", R"({"thread_id":"x"})", {}},
      {"unknown type", R"({"type":"turn.paused"})", {}},
      {"thread started", R"({"type":"thread.started","thread_id":"01a2"})", {R"({"type":"session","data":"01a2"})"}},
      {"thread id not string", R"({"type":"thread.started","thread_id":7})", {}},
      {"turn started", R"({"type":"turn.started"})", {}},
      {"turn completed no usage", R"({"type":"turn.completed"})", {R"({"type":"turn_done","data":{"error":null}})"}},
      {"turn completed empty usage", R"({"type":"turn.completed","usage":{}})",
       {R"({"type":"usage","data":{"input":0,"cache_read":0,"cache_creation":0,"output":0,"reasoning":0}})",
        R"({"type":"turn_done","data":{"error":null}})"}},
      {"turn completed usage",
       R"({"type":"turn.completed","usage":{"input_tokens":33,"cached_input_tokens":6,"cache_write_input_tokens":1,)"
       R"("output_tokens":14,"reasoning_output_tokens":4}})",
       {R"({"type":"usage","data":{"input":33,"cache_read":6,"cache_creation":1,"output":14,"reasoning":4}})",
        R"({"type":"turn_done","data":{"error":null}})"}},
      {"usage not object", R"({"type":"turn.completed","usage":[1]})",
       {R"({"type":"usage","data":{"input":0,"cache_read":0,"cache_creation":0,"output":0,"reasoning":0}})",
        R"({"type":"turn_done","data":{"error":null}})"}},
      {"turn failed", R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized: x"}})",
       {R"({"type":"turn_done","data":{"error":"unexpected status 401 Unauthorized: x"}})"}},
      {"turn failed empty message", R"({"type":"turn.failed","error":{"message":""}})",
       {R"({"type":"turn_done","data":{"error":"error"}})"}},
      {"turn failed no error", R"({"type":"turn.failed"})", {R"({"type":"turn_done","data":{"error":"error"}})"}},
      {"turn failed error string", R"({"type":"turn.failed","error":"boom"})", {R"({"type":"turn_done","data":{"error":"error"}})"}},
      {"error line", R"({"type":"error","message":"Reconnecting... 1/5"})", {R"({"type":"other","data":"error: Reconnecting... 1/5"})"}},
      {"error line empty", R"({"type":"error","message":""})", {R"({"type":"other","data":"error: "})"}},
      {"error line no message", R"({"type":"error"})", {R"({"type":"other","data":"error: error"})"}},
      {"item missing", R"({"type":"item.completed"})", {R"({"type":"other","data":"unknown_item:"})"}},
      {"item without type", R"({"type":"item.started","item":{"id":"i"}})", {R"({"type":"other","data":"unknown_item:"})"}},
      {"item not object", R"({"type":"item.completed","item":[]})", {R"({"type":"other","data":"unknown_item:"})"}},
      {"item unknown type", R"({"type":"item.completed","item":{"type":"todo_list"}})", {R"({"type":"other","data":"unknown_item:todo_list"})"}},
      {"error item", R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":"Model metadata"}})",
       {R"({"type":"other","data":"error: Model metadata"})"}},
      {"error item started no message", R"({"type":"item.started","item":{"type":"error"}})", {R"({"type":"other","data":"error: error"})"}},
      {"agent message started", R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})",
       {R"({"type":"other","data":"unknown_item:agent_message"})"}},
      {"agent message completed", R"({"type":"item.completed","item":{"type":"agent_message","text":"All done"}})",
       {R"({"type":"text","data":{"text":"All done","kind":"final"}})"}},
      {"agent message empty", R"({"type":"item.completed","item":{"type":"agent_message","text":""}})",
       {R"({"type":"text","data":{"text":"","kind":"final"}})"}},
      {"agent message no text", R"({"type":"item.completed","item":{"type":"agent_message"}})", {}},
      {"reasoning started", R"({"type":"item.started","item":{"type":"reasoning","text":"x"}})",
       {R"({"type":"other","data":"unknown_item:reasoning"})"}},
      {"reasoning completed", R"({"type":"item.completed","item":{"type":"reasoning","text":"think"}})", {R"({"type":"thinking","data":"think"})"}},
      {"reasoning empty", R"({"type":"item.completed","item":{"type":"reasoning","text":""}})", {}},
      {"web search", R"({"type":"item.started","item":{"id":"w","type":"web_search","query":"cats"}})",
       {use("w", "null", "web_search", R"({\"query\":\"cats\"})")}},
      {"file change", R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"path":"a","kind":"add"}]}})",
       {use("f", "null", "file_change", R"({\"changes\":[{\"kind\":\"add\",\"path\":\"a\"}]})")}},
      {"command without member", R"({"type":"item.started","item":{"id":"c","type":"command_execution"}})",
       {use("c", "null", "command_execution", "{}")}},
      {"command null", R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":null}})",
       {use("c", "null", "command_execution", R"({\"command\":null})")}},
      {"mcp started", R"({"type":"item.started","item":{"id":"item_2","type":"mcp_tool_call","server":"tavrix","tool":"search",)"
                      R"("arguments":{"query":"hello","b":1,"a":2},"result":null,"error":null,"status":"in_progress"}})",
       {use("item_2", R"("tavrix")", "search", R"({\"a\":2,\"b\":1,\"query\":\"hello\"})")}},
      {"mcp odd members", R"({"type":"item.started","item":{"id":"m","type":"mcp_tool_call","server":1,"tool":2,"arguments":"s"}})",
       {use("m", "null", "", R"(\"s\")")}},
      {"mcp empty server", R"({"type":"item.started","item":{"id":"m","type":"mcp_tool_call","server":""}})",
       {use("m", R"("")", "", "{}")}},
      {"id number counts as none", R"({"type":"item.started","item":{"id":5,"type":"command_execution","command":"ls"}})",
       {use("call-1", "null", "command_execution", R"({\"command\":\"ls\"})")}},
      {"id empty counts as none", R"({"type":"item.started","item":{"id":"","type":"web_search"}})",
       {use("call-1", "null", "web_search", "{}")}},
  };
  // In the item rows, agent_message and reasoning give their content only on completion; their
  // start is reported as an unknown item. Empty agent text still gives an event, empty reasoning
  // gives none. For web_search, file_change and command_execution the input is an object with just
  // the one relevant member: a missing command gives {}, a null command gives {"command":null}.
  // MCP arguments are passed on whole, so the string "s" stays a JSON string. A server that is not
  // a string becomes null, and such a tool name becomes empty.
  for (const auto& c : cases) {
    // The state must be new for each row, since invented ids count upwards: two rows expect
    // call-1, and with a shared state the second would get call-2.
    CodexParserState st;
    EXPECT_EQ(texts_of(parse_codex_line(st, c.line)), c.expected) << c.name;
  }
}

// Several signs mark a call as failed, and one is enough: status "failed", an error that is not
// null, an Err member in the result, or isError with the JSON value true. The status does not
// overrule the others, as the "err object" row is completed and still an error. An error object's
// message replaces the output, while the error "bad" has no message, so the result text "kept"
// stays. An Ok wrapper is opened before content and isError are read.
TEST(CodexParser, McpResultTable) {
  struct Case {
    const char* name;
    // Goes in right after a comma, so it must be non-empty and must not start with a comma or
    // close the item.
    std::string item_tail;  // members after "type"
    const char* output;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"content texts", R"("result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},"status":"completed")", R"(a\nb)", false},
      {"failed without error", R"("result":{"content":[{"type":"text","text":"MCP error"}]},"error":null,"status":"failed")", "MCP error", true},
      {"error object message", R"("result":{"content":[{"type":"text","text":"x"}]},"error":{"message":"went wrong"},"status":"failed")", "went wrong", true},
      {"error without message", R"("result":"kept","error":"bad")", "kept", true},
      {"err string", R"("result":{"Err":"denied"})", "denied", true},
      {"err object", R"("result":{"Err":{"z":1,"a":[2]}},"status":"completed")", R"({\"a\":[2],\"z\":1})", true},
      {"ok content", R"("result":{"Ok":{"content":[{"type":"text","text":"fine"}]}})", "fine", false},
      {"ok is error", R"("result":{"Ok":{"content":[],"isError":true}})", "", true},
      {"result is error", R"("result":{"content":[{"type":"text","text":"t"}],"isError":true})", "t", true},
      {"is error not boolean", R"("result":{"content":[],"isError":"yes"})", "", false},
      {"result string", R"("result":"plain")", "plain", false},
      {"result number", R"("result":4)", "", false},
      {"result missing", R"("status":"completed")", "", false},
      {"result null", R"("result":null)", "", false},
      {"ok string", R"("result":{"Ok":"s"})", "s", false},
      {"content not array", R"("result":{"content":"c"})", "", false},
  };
  for (const auto& c : cases) {
    CodexParserState st;
    // The closing "}}" ends first the item and then the line. The item has no arguments member,
    // which is why the expected input is {}.
    const std::string line = R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","server":"tavrix","tool":"t",)" +
                             c.item_tail + "}}";
    const auto events = texts_of(parse_codex_line(st, line));
    // This has to stop the test on a mismatch, because events[0] and events[1] are read next. Two
    // events are expected since no start was seen for m1: the completion first reports the call
    // itself and then its result.
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0], use("m1", R"("tavrix")", "t", "{}")) << c.name;
    EXPECT_EQ(events[1], result("m1", c.output, c.is_error)) << c.name;
  }
}

// The id given by the CLI is remembered in the state, so both lines must go through the same st.
// The start reports the call; the completion finds item_2 already seen and adds only the result.
TEST(CodexParser, StartAndCompletionShareOneId) {
  CodexParserState st;
  const char* started = R"({"type":"item.started","item":{"id":"item_2","type":"mcp_tool_call","server":"tavrix","tool":"s","arguments":{}}})";
  const char* completed =
      R"({"type":"item.completed","item":{"id":"item_2","type":"mcp_tool_call","server":"tavrix","tool":"s","arguments":{},)"
      R"("result":{"content":[{"type":"text","text":"r"}]},"status":"completed"}})";
  EXPECT_EQ(texts_of(parse_codex_line(st, started)), (std::vector<std::string>{use("item_2", R"("tavrix")", "s", "{}")}));
  EXPECT_EQ(texts_of(parse_codex_line(st, completed)), (std::vector<std::string>{result("item_2", "r", false)}));
  // A repeated report of the same call gives no second ToolUse.
  EXPECT_EQ(texts_of(parse_codex_line(st, started)), (std::vector<std::string>{}));
}

// Items without an id get invented ones, and each start queues its id with the item type until a
// completion takes it. Two commands with an MCP call between them show that the queue is searched
// by type: the second completion takes call-2 while call-3 is still waiting behind it. Command
// completions give no event, yet they must still remove their id, or a later command would be
// matched to the wrong start.
TEST(CodexParser, InventedIdsMatchTheOldestStartOfTheSameType) {
  CodexParserState st;
  // extra is placed directly after the type's closing quote, so it is either empty or starts with
  // a comma.
  const auto line = [](const char* phase, const char* type, const char* extra) {
    return std::string(R"({"type":"item.)") + phase + R"(","item":{"type":")" + type + "\"" + extra + "}}";
  };
  std::vector<std::string> all;
  const auto feed = [&](const std::string& l) {
    // Texts from all lines are gathered in one list, so the final comparison also checks the order
    // across lines and that no line added an unexpected event.
    for (auto& t : texts_of(parse_codex_line(st, l))) all.push_back(std::move(t));
  };
  feed(line("started", "command_execution", R"(,"command":"a")"));
  feed(line("started", "mcp_tool_call", R"(,"server":"tavrix","tool":"x")"));
  feed(line("started", "command_execution", R"(,"command":"b")"));
  // Each of the three starts has queued one id: call-1, call-2 and call-3.
  EXPECT_EQ(st.pending_tool_ids.size(), 3u);
  feed(line("completed", "command_execution", ""));  // takes call-1
  feed(line("completed", "mcp_tool_call", R"(,"server":"tavrix","tool":"x","result":"done")"));  // takes call-2
  feed(line("completed", "command_execution", ""));  // takes call-3
  EXPECT_TRUE(st.pending_tool_ids.empty());
  // An MCP completion without a start: a new id, ToolUse then ToolResult, queue untouched.
  feed(line("completed", "mcp_tool_call", R"(,"server":"tavrix","tool":"y")"));
  EXPECT_TRUE(st.pending_tool_ids.empty());
  // Only invented ids raise the counter. Three starts and one completion without a start make 4;
  // the completions that took a queued id added nothing.
  EXPECT_EQ(st.tool_id_counter, 4u);
  const std::vector<std::string> expected = {
      use("call-1", "null", "command_execution", R"({\"command\":\"a\"})"),
      use("call-2", R"("tavrix")", "x", "{}"),
      use("call-3", "null", "command_execution", R"({\"command\":\"b\"})"),
      result("call-2", "done", false),
      use("call-4", R"("tavrix")", "y", "{}"),
      result("call-4", "", false),
  };
  EXPECT_EQ(all, expected);

  // A new turn starts the ids again at call-1.
  st.clear();
  // With the counter still at 4 this start would get call-5, so clear() has to reset the counter
  // as well as the queue.
  EXPECT_EQ(texts_of(parse_codex_line(st, line("started", "web_search", ""))),
            (std::vector<std::string>{use("call-1", "null", "web_search", "{}")}));
}

// Both calls have the same type, so only their order can tell them apart. Taking the newest id
// first would attach "ra" to call-2 and swap the two results without any other sign.
TEST(CodexParser, CompletionsTakeQueuedIdsOldestFirst) {
  CodexParserState st;
  std::vector<std::string> all;
  const auto feed = [&](const char* l) {
    for (auto& t : texts_of(parse_codex_line(st, l))) all.push_back(std::move(t));
  };
  feed(R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"tavrix","tool":"a"}})");
  feed(R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"tavrix","tool":"b"}})");
  feed(R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"tavrix","tool":"a","result":"ra"}})");
  feed(R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"tavrix","tool":"b","result":"rb"}})");
  const std::vector<std::string> expected = {
      use("call-1", R"("tavrix")", "a", "{}"),
      use("call-2", R"("tavrix")", "b", "{}"),
      result("call-1", "ra", false),
      result("call-2", "rb", false),
  };
  EXPECT_EQ(all, expected);
}

// A completion without an id takes the oldest queued id of its own item type,
// never one queued for another type, even an older one.
TEST(CodexParser, CompletionsMatchOnlyTheirOwnItemType) {
  CodexParserState st;
  std::vector<std::string> all;
  const auto feed = [&](const char* l) {
    for (auto& t : texts_of(parse_codex_line(st, l))) all.push_back(std::move(t));
  };
  feed(R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"tavrix","tool":"a"}})");  // call-1
  feed(R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})");            // call-2
  feed(R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})");          // takes call-2
  // A web search that only completes is still reported as a call, and since nothing waits for it
  // afterwards its new id is not queued.
  feed(R"({"type":"item.completed","item":{"type":"web_search","query":"q"}})");                    // none queued: call-3
  // Must stop the test if it fails, because front() on an empty queue is undefined behaviour. The
  // one entry left is the MCP call, which both later completions passed over although it was the
  // oldest.
  ASSERT_EQ(st.pending_tool_ids.size(), 1u);
  // An entry pairs the id with its item type, in that order.
  EXPECT_EQ(st.pending_tool_ids.front(), (std::pair<std::string, std::string>{"call-1", "mcp_tool_call"}));
  feed(R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"tavrix","tool":"a","result":"r"}})");
  EXPECT_TRUE(st.pending_tool_ids.empty());
  const std::vector<std::string> expected = {
      use("call-1", R"("tavrix")", "a", "{}"),
      use("call-2", "null", "command_execution", R"({\"command\":\"ls\"})"),
      use("call-3", "null", "web_search", R"({\"query\":\"q\"})"),
      result("call-1", "r", false),
  };
  EXPECT_EQ(all, expected);
}

// One open call is set up first so that the counter, the queue and the set of seen ids all hold
// something that a bad line could disturb.
TEST(CodexParser, UnreadableLinesLeaveTheStateAlone) {
  CodexParserState st;
  (void)parse_codex_line(st, R"({"type":"item.started","item":{"type":"command_execution"}})");
  // The last entry is the hardest: its object alone is a valid start, so a parser that stopped at
  // the closing brace would invent call-2. The text after it must reject the whole line before the
  // state is touched.
  const std::vector<std::string> junk = {"", " ", "{", "[1]", "null", R"({"type":7})", R"({"type":"item.started","item":{"type":"command_execution"}} trailing)"};
  for (const auto& j : junk) {
    EXPECT_TRUE(parse_codex_line(st, j).empty()) << j;
  }
  // All three sizes still reflect the single start before the loop. The last one also shows that
  // invented ids are recorded as seen, just like those given by the CLI.
  EXPECT_EQ(st.tool_id_counter, 1u);
  EXPECT_EQ(st.pending_tool_ids.size(), 1u);
  EXPECT_EQ(st.seen_tool_ids.size(), 1u);
}

}  // namespace
}  // namespace tavrix::bridge
