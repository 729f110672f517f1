// The JSON form of bridge events, as the web application receives it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "tavrix/bridge/event.hpp"
#include "tavrix/common/json.hpp"

namespace tavrix::bridge {
namespace {

// Pins the exact JSON text that to_json gives for bridge events, so a change in member order, null
// handling or escaping shows up as a failed string comparison. A table pairs events with their
// full text. Two further tests look at string content, once against a literal and once by reading
// the text back with Boost.JSON. The last test calls write_event on a writer that is already
// inside an object.
struct JsonCase {
  const char* name;
  BridgeEvent event;
  std::string expected;
};

TEST(BridgeEventJson, EveryVariantInDeclaredMemberOrder) {
  // An empty optional is written as null and an empty list as [], so an init with nothing set
  // still has its four members. A tool input is a string that holds JSON: its quotes are escaped
  // and its key order stays. The largest 64-bit count must keep its digits, which a double could
  // not hold.
  const std::vector<JsonCase> cases = {
      {"session", event::Session{"abc-1"}, R"({"type":"session","data":"abc-1"})"},
      {"init full",
       event::Init{"claude-x", {"mcp__tavrix__search", "b"}, {{"tavrix", "connected"}, {"o", "failed"}}, "none"},
       R"({"type":"init","data":{"model":"claude-x","tools":["mcp__tavrix__search","b"],)"
       R"("mcp_servers":[{"name":"tavrix","status":"connected"},{"name":"o","status":"failed"}],)"
       R"("auth_source":"none"}})"},
      {"init empty", event::Init{},
       R"({"type":"init","data":{"model":null,"tools":[],"mcp_servers":[],"auth_source":null}})"},
      {"text final", event::Text{"hi", TextKind::Final}, R"({"type":"text","data":{"text":"hi","kind":"final"}})"},
      {"text delta", event::Text{"", TextKind::Delta}, R"({"type":"text","data":{"text":"","kind":"delta"}})"},
      {"thinking", event::Thinking{"hmm"}, R"({"type":"thinking","data":"hmm"})"},
      {"tool use mcp", event::ToolUse{"t1", "tavrix", "search", R"({"a":2,"b":1})"},
       R"({"type":"tool_use","data":{"id":"t1","server":"tavrix","name":"search","input":"{\"a\":2,\"b\":1}"}})"},
      {"tool use built-in", event::ToolUse{"t2", std::nullopt, "Read", "{}"},
       R"({"type":"tool_use","data":{"id":"t2","server":null,"name":"Read","input":"{}"}})"},
      {"tool result", event::ToolResult{"t1", "out", true},
       R"({"type":"tool_result","data":{"id":"t1","output":"out","is_error":true}})"},
      {"usage zero", event::Usage{},
       R"({"type":"usage","data":{"input":0,"cache_read":0,"cache_creation":0,"output":0,"reasoning":0}})"},
      {"usage max", event::Usage{18446744073709551615ull, 1, 2, 3, 4},
       R"({"type":"usage","data":{"input":18446744073709551615,"cache_read":1,"cache_creation":2,"output":3,"reasoning":4}})"},
      {"permission", event::PermissionRequest{"r1", "Bash", "{}"},
       R"({"type":"permission_request","data":{"request_id":"r1","tool":"Bash","input":"{}"}})"},
      {"turn done ok", event::TurnDone{}, R"({"type":"turn_done","data":{"error":null}})"},
      {"turn done error", event::TurnDone{"cli_crashed"}, R"({"type":"turn_done","data":{"error":"cli_crashed"}})"},
      {"other", event::Other{"system:status"}, R"({"type":"other","data":"system:status"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.event), c.expected) << c.name;
  }
}

TEST(BridgeEventJson, StringEscapesFollowAStandardWriter) {
  // The NUL is appended as a one-character std::string because a C string literal would end there.
  const std::string text = "q\"b\\s/ nl\n tab\t cr\r ff\f bs\b nul" + std::string(1, '\0') +
                           " us\x1f del\x7f é 日本 😀";
  EXPECT_EQ(to_json(event::Thinking{text}),
            "{\"type\":\"thinking\",\"data\":\"q\\\"b\\\\s/ nl\\n tab\\t cr\\r ff\\f bs\\b nul\\u0000"
            " us\\u001f del\x7f é 日本 😀\"}");
}

TEST(BridgeEventJson, TextsComeBackUnchangedFromAStandardReader) {
  // The explicit length 10 keeps the text after the embedded NUL: 3 + 1 + 6 characters.
  const std::vector<std::string> texts = {
      "plain", "\"quoted\"", "back\\slash", "line\nbreak\r\n", "ctl\x01\x02\x1e",
      "ünïcödé ✓ 𝄞", "", std::string("nul\0inside", 10)};
  for (const auto& t : texts) {
    const auto v = boost::json::parse(to_json(event::ToolResult{t, t, false}));
    EXPECT_EQ(std::string(v.at("data").at("id").as_string()), t);
    EXPECT_EQ(std::string(v.at("data").at("output").as_string()), t);
  }
  // Two parses are needed: the first gives the input back as a string, the second reads that
  // string as JSON.
  const auto v = boost::json::parse(to_json(event::ToolUse{"i", "tavrix", "n", R"({"k":"v\"x"})"}));
  const auto input = boost::json::parse(v.at("data").at("input").as_string());
  EXPECT_EQ(std::string(input.at("k").as_string()), "v\"x");
}

TEST(BridgeEventJson, WritesInPlaceInsideAnEnvelope) {
  std::string out;
  json::Writer w(out);
  // key() leaves the writer waiting for a value, which write_event supplies; the following member
  // shows that the comma still comes out right.
  w.begin_object().member("type", "bridge").key("data");
  write_event(w, event::TurnDone{});
  w.member("seq", std::uint64_t{7}).end_object();
  EXPECT_EQ(out, R"({"type":"bridge","data":{"type":"turn_done","data":{"error":null}},"seq":7})");
}

}  // namespace
}  // namespace tavrix::bridge
