// Claude Code stream-JSON lines to bridge events.
#include <gtest/gtest.h>

#include "event_texts.hpp"
#include "tavrix/bridge/claude_parser.hpp"

namespace tavrix::bridge {
namespace {

using testing::LineCase;
using testing::texts_of;
using V = std::vector<std::string>;

// The event that ends a turn without an error. Rows expect it when the subtype is success and
// is_error is absent, false or not a boolean, either alone or after a usage event.
const char* const kNone = R"({"type":"turn_done","data":{"error":null}})";

// A row gives one input line and the event texts it must yield, in order. An empty list means the
// line is dropped without any report: blank lines, text that is not JSON, a top-level array, an
// object with text after it, and a type that is missing, unknown or not a string. Types are
// compared with their letter case, so "System" gives nothing. White space around the object is
// trimmed first, including U+2003 and U+00A0, which JSON itself does not allow there.
TEST(ClaudeParser, LinesTable) {
  // In the init rows the session event comes before init and is left out if session_id is not a
  // string, while init still follows with null or empty defaults. Lists are filtered entry by
  // entry: ["a",1,null,"b"] becomes ["a","b"], and a server needs both name and status as strings,
  // so only y is left of five. In the assistant rows, empty text still gives an event but empty
  // thinking does not. Tool input becomes JSON text with keys sorted at every depth; missing input
  // gives {}, while an explicit null stays null.
  const std::vector<LineCase> cases = {
      // Lines that give nothing.
      {"blank", " \t  ", {}},
      {"unicode blanks only", "\u3000\u00a0\u2028", {}},
      {"not json", "hello", {}},
      {"array", R"([{"type":"result"}])", {}},
      {"object then text", R"({"type":"result","subtype":"success"} x)", {}},
      {"no type", R"({"subtype":"init"})", {}},
      {"type not string", R"({"type":1})", {}},
      {"unknown type", R"({"type":"rate_limit_event"})", {}},
      {"type case differs", R"({"type":"System","subtype":"init"})", {}},
      {"unicode white space around", "\u2003{\"type\":\"result\",\"subtype\":\"success\"}\u00a0\r", {kNone}},

      // System lines.
      {"init with session",
       R"({"type":"system","subtype":"init","session_id":"s1","tools":["mcp__tavrix__search"],)"
       R"("mcp_servers":[{"name":"tavrix","status":"connected","source":"dynamic"}],"model":"m","apiKeySource":"none"})",
       {R"({"type":"session","data":"s1"})",
        R"({"type":"init","data":{"model":"m","tools":["mcp__tavrix__search"],"mcp_servers":[{"name":"tavrix","status":"connected"}],"auth_source":"none"}})"}},
      {"init bare", R"({"type":"system","subtype":"init"})",
       {R"({"type":"init","data":{"model":null,"tools":[],"mcp_servers":[],"auth_source":null}})"}},
      {"init wrong member types",
       R"({"type":"system","subtype":"init","session_id":5,"tools":{"a":1},"mcp_servers":"x","model":1,"apiKeySource":null})",
       {R"({"type":"init","data":{"model":null,"tools":[],"mcp_servers":[],"auth_source":null}})"}},
      {"init skips odd entries",
       R"({"type":"system","subtype":"init","tools":["a",1,null,"b"],)"
       R"("mcp_servers":[{"name":"x"},{"name":"y","status":"failed"},"z",{"status":"connected"},{"name":"w","status":2}]})",
       {R"({"type":"init","data":{"model":null,"tools":["a","b"],"mcp_servers":[{"name":"y","status":"failed"}],"auth_source":null}})"}},
      {"other subtype", R"({"type":"system","subtype":"api_retry","attempt":1})", {R"({"type":"other","data":"system:api_retry"})"}},
      {"no subtype", R"({"type":"system"})", {R"({"type":"other","data":"system:"})"}},
      {"subtype not string", R"({"type":"system","subtype":["init"]})", {R"({"type":"other","data":"system:"})"}},

      // Assistant lines.
      {"content string", R"({"type":"assistant","message":{"content":"whole"}})",
       {R"({"type":"text","data":{"text":"whole","kind":"final"}})"}},
      {"content number", R"({"type":"assistant","message":{"content":3}})", {}},
      {"message not object", R"({"type":"assistant","message":"x"})", {}},
      {"mixed blocks",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":""},)"
       R"({"type":"tool_use","id":"t1","name":"mcp__tavrix__search","input":{"b":1,"a":{"d":[{"z":1,"y":2}],"c":0}}},)"
       R"({"type":"image","source":{}}]}})",
       {R"({"type":"text","data":{"text":"a","kind":"final"}})",
        R"({"type":"tool_use","data":{"id":"t1","server":"tavrix","name":"search","input":"{\"a\":{\"c\":0,\"d\":[{\"y\":2,\"z\":1}]},\"b\":1}"}})",
        R"({"type":"other","data":"unknown_item:assistant_block:image"})"}},
      {"blocks skipped silently",
       R"({"type":"assistant","message":{"content":[{"text":"no type"},5,{"type":"text","text":7},)"
       R"({"type":"redacted_thinking","data":"x"},{"type":"text","text":""}]}})",
       {R"({"type":"text","data":{"text":"","kind":"final"}})"}},
      {"thinking block", R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm","signature":"s"}]}})",
       {R"({"type":"thinking","data":"hmm"})"}},
      {"tool_use without input or id", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})",
       {R"({"type":"tool_use","data":{"id":"","server":null,"name":"Read","input":"{}"}})"}},
      {"tool_use input null and string",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"x","input":null},)"
       R"({"type":"tool_use","id":"b","name":"x","input":"s\"q"}]}})",
       {R"({"type":"tool_use","data":{"id":"a","server":null,"name":"x","input":"null"}})",
        R"({"type":"tool_use","data":{"id":"b","server":null,"name":"x","input":"\"s\\\"q\""}})"}},
      {"mcp_tool_use and server_tool_use keep the whole name",
       R"({"type":"assistant","message":{"content":[{"type":"mcp_tool_use","id":"m","name":"mcp__tavrix__search","input":{}},)"
       R"({"type":"server_tool_use","id":"w","name":"web_search"}]}})",
       {R"({"type":"tool_use","data":{"id":"m","server":null,"name":"mcp__tavrix__search","input":"{}"}})",
        R"({"type":"tool_use","data":{"id":"w","server":null,"name":"web_search","input":"{}"}})"}},

      // User lines.
      {"tool_result array",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":)"
       R"([{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"},{"type":"text","text":3}]}]}})",
       {R"({"type":"tool_result","data":{"id":"t1","output":"x\ny","is_error":false}})"}},
      {"tool_result string error",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"boom","is_error":true}]}})",
       {R"({"type":"tool_result","data":{"id":"t2","output":"boom","is_error":true}})"}},
      {"tool_result odd members",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":[],"is_error":"true"},)"
       R"({"type":"tool_result","content":{"a":1}},{"type":"text","text":"t"},"s"]}})",
       {R"({"type":"tool_result","data":{"id":"","output":"","is_error":false}})",
        R"({"type":"tool_result","data":{"id":"","output":"","is_error":false}})"}},
      {"user content string", R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", {}},

      // Result lines.
      {"success with usage",
       R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":22,"cache_creation_input_tokens":4,)"
       R"("cache_read_input_tokens":6,"output_tokens":14,"reasoning_output_tokens":9}})",
       {R"({"type":"usage","data":{"input":22,"cache_read":6,"cache_creation":4,"output":14,"reasoning":0}})", kNone}},
      {"usage null", R"({"type":"result","subtype":"success","usage":null})",
       {R"({"type":"usage","data":{"input":0,"cache_read":0,"cache_creation":0,"output":0,"reasoning":0}})", kNone}},
      {"odd counts",
       R"({"type":"result","subtype":"success","usage":{"input_tokens":12.0,"output_tokens":-3,"cache_read_input_tokens":"5",)"
       R"("cache_creation_input_tokens":18446744073709551615}})",
       {R"({"type":"usage","data":{"input":0,"cache_read":0,"cache_creation":18446744073709551615,"output":0,"reasoning":0}})", kNone}},
      {"count beyond 64 bits", R"({"type":"result","subtype":"success","usage":{"input_tokens":18446744073709551616}})",
       {R"({"type":"usage","data":{"input":0,"cache_read":0,"cache_creation":0,"output":0,"reasoning":0}})", kNone}},
      {"success flagged error", R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})",
       {R"({"type":"turn_done","data":{"error":"Not logged in · Please run /login"}})"}},
      {"success flagged error no result", R"({"type":"result","subtype":"success","is_error":true,"result":""})",
       {R"({"type":"turn_done","data":{"error":"success"}})"}},
      {"is_error not boolean", R"({"type":"result","subtype":"success","is_error":"true"})", {kNone}},
      {"aborted", R"({"type":"result","subtype":"error_during_execution","terminal_reason":"aborted_streaming","result":"x"})",
       {R"({"type":"turn_done","data":{"error":"interrupted"}})"}},
      {"empty texts", R"({"type":"result","subtype":"","result":""})", {R"({"type":"turn_done","data":{"error":"error"}})"}},
      {"no subtype", R"({"type":"result"})", {R"({"type":"turn_done","data":{"error":"error"}})"}},
      {"subtype only", R"({"type":"result","subtype":"error_max_turns"})",
       {R"({"type":"turn_done","data":{"error":"error_max_turns"}})"}},

      // Stream events.
      {"text delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"pi"}}})",
       {R"({"type":"text","data":{"text":"pi","kind":"delta"}})"}},
      {"empty text delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
       {R"({"type":"text","data":{"text":"","kind":"delta"}})"}},
      {"thinking delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"t"}}})",
       {R"({"type":"thinking","data":"t"})"}},
      {"empty thinking delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})", {}},
      {"json delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})", {}},
      {"other stream event", R"({"type":"stream_event","event":{"type":"message_start","message":{}}})", {}},
      {"delta without type", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"x"}}})", {}},
  };
  // In the user rows only tool_result blocks give events. Their string texts are joined with a
  // line feed, so x, an image, y and the number 3 give "x\ny"; content that is an object gives an
  // empty output, and a missing id gives an empty id. The flag is set by the JSON value true
  // alone, not by the string "true". In the stream rows an empty text delta still gives an event,
  // but an empty thinking delta and partial tool JSON do not.
  for (const auto& c : cases) {
    // In the result rows usage comes before turn_done, and even a null usage gives an event with
    // zeros. A count must be a non-negative integer that fits in 64 bits: 18446744073709551615 is
    // kept, but one more, 12.0, -3 and "5" all become 0. Reasoning stays 0 although the line
    // reports 9. For a failed turn, an aborted_streaming reason gives "interrupted" even when a
    // result text exists; after that come the first non-empty of result and subtype, and finally
    // the word "error".
    EXPECT_EQ(texts_of(parse_claude_line(c.line)), c.expected) << c.name;
  }
}

// A name is split only if it starts with mcp__ and has another double underscore after that
// prefix. The first such separator counts, so mcp__a__b__c gives server a and name b__c. In the
// line table above, only tool_use blocks go through this split; mcp_tool_use and server_tool_use
// keep their whole name.
TEST(ClaudeParser, ToolNameSplit) {
  struct Case {
    const char* full;
    // No value means the name was not split, which differs from an empty server: "mcp____x" gives
    // server "" and name "x", while "mcp__" has no second separator and gives no server.
    std::optional<std::string> server;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"mcp__tavrix__search", "tavrix", "search"},
      {"mcp__a__b__c", "a", "b__c"},
      {"mcp__tavrix", std::nullopt, "mcp__tavrix"},
      {"Read", std::nullopt, "Read"},
      {"mcp__", std::nullopt, "mcp__"},
      {"mcp____x", "", "x"},
      {"mcp__x__", "x", ""},
      {"mcp_tavrix__search", std::nullopt, "mcp_tavrix__search"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The parentheses around the expected value are needed: the preprocessor would otherwise take
    // the comma inside the braces as the start of another macro argument.
    EXPECT_EQ(split_claude_tool_name(c.full), (ClaudeToolName{c.server, c.name})) << c.full;
  }
}

// The Claude parser gets only the line, with no state object, so parsing a line twice must not
// change the outcome. The repeated tool call is therefore reported both times.
TEST(ClaudeParser, SameLineSameEvents) {
  const std::string line =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"mcp__tavrix__s","input":{"q":1}}]}})";
  // Compares the events themselves, not their texts as the table does.
  EXPECT_EQ(parse_claude_line(line), parse_claude_line(line));
}

}  // namespace
}  // namespace tavrix::bridge
