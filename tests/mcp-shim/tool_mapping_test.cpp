/*
 * Checks the pure mapping functions between the session host's JSON and the MCP shapes, with no
 * network or coroutine. The tests go through a tool call's stages: reading the tool list, checking
 * the call's parameters, building the request body and URL, and turning status and body into a
 * result. Most are tables in which a missing expected value means the input must be refused.
 * Results are compared as sorted JSON text, so member order in the built values does not matter.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tavrix/shim/tool_mapping.hpp"

namespace tavrix::shim {
namespace {

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) { return *json::read_strict(text); }

TEST(ShimHostTools, ListBodiesInBothFormsMapToMcpTools) {
  // Sorting goes by byte value, which puts _meta before the lower-case names.
  const std::string expected =
      R"({"tools":[{"_meta":{"anthropic/alwaysLoad":true},"description":"d","inputSchema":{},"name":"n"}]})";
  struct Case {
    std::string body;
    std::optional<std::string> result;
  };
  // The list may stand alone or under "tools", and a tool may be an object or an array of exactly
  // name, description and schema. Unknown members are ignored, but a known member given twice is
  // refused. One bad entry refuses the whole list, as the case with a good tool followed by 5
  // shows.
  const Case cases[] = {
      {R"([{"name":"n","description":"d","input_schema":{}}])", expected},
      {R"({"tools":[{"name":"n","description":"d","input_schema":{}}]})", expected},
      {R"([["n","d",{}]])", expected},
      {R"([{"name":"n","description":"d","input_schema":{},"extra":[1]}])", expected},
      {R"({"tools":[],"other":1})", R"({"tools":[]})"},
      {"[]", R"({"tools":[]})"},
      {R"([{"name":"n","input_schema":{}}])", std::nullopt},
      {R"([{"name":"n","description":"d"}])", std::nullopt},
      {R"([{"name":1,"description":"d","input_schema":{}}])", std::nullopt},
      {R"([{"name":"n","description":null,"input_schema":{}}])", std::nullopt},
      {R"([{"name":"n","name":"m","description":"d","input_schema":{}}])", std::nullopt},
      {R"([["n","d"]])", std::nullopt},
      {R"([["n","d",{},4]])", std::nullopt},
      {R"([{"name":"ok","description":"d","input_schema":{}},5])", std::nullopt},
      {R"({"tools":{}})", std::nullopt},
      {R"({"list":[]})", std::nullopt},
      {R"("tools")", std::nullopt},
      {"[] x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto tools = parse_tool_list_body(c.body);
    // Fatal on purpose: if parsing succeeded where no result is expected, the lines below would
    // dereference an empty optional.
    ASSERT_EQ(tools.ok(), c.result.has_value()) << c.body;
    if (tools) {
      EXPECT_EQ(json::write_sorted(tools_list_result(*tools)), *c.result) << c.body;
    }
  }
}

TEST(ShimHostTools, OrderAndSchemasAreKept) {
  // The names are in reverse alphabetical order, so sorting the list by name would be noticed. The
  // second schema is the plain value true, which has to pass through unchanged.
  auto tools = parse_tool_list_body(
      R"([{"name":"z","description":"","input_schema":{"type":"object","properties":{"b":{},"a":{}}}},)"
      R"({"name":"a","description":"x","input_schema":true}])");
  ASSERT_TRUE(tools.ok());
  // Sorting applies to object members, also inside a schema (a before b), but not to array
  // elements: z stays ahead of a.
  EXPECT_EQ(json::write_sorted(json::Value(mcp_tools_from_host(*tools))),
            R"([{"_meta":{"anthropic/alwaysLoad":true},"description":"","inputSchema":{"properties":{"a":{},"b":{}},"type":"object"},"name":"z"},)"
            R"({"_meta":{"anthropic/alwaysLoad":true},"description":"x","inputSchema":true,"name":"a"}])");
}

TEST(ShimCallParams, NameMustBeTextAndArgumentsAnObject) {
  struct Case {
    std::string params;
    std::optional<std::string> arguments;  // nullopt = refused
  };
  // Missing and null arguments both become an empty object, while an array or a string is refused.
  // The name just has to be non-empty text, so a single space passes. Params given as an array are
  // refused, unlike the array form of a listed tool.
  const Case cases[] = {
      {R"({"name":"t","arguments":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
      {R"({"name":"t"})", "{}"},
      {R"({"name":"t","arguments":null})", "{}"},
      {R"({"name":" "})", "{}"},
      {R"({"name":""})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"({"arguments":{}})", std::nullopt},
      {R"({"name":"t","arguments":[]})", std::nullopt},
      {R"({"name":"t","arguments":"x"})", std::nullopt},
      {R"(["t",{}])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_call_params(parse(c.params));
    // Stops at the first mismatch, so a refused case never reaches the dereference of its empty
    // expectation.
    ASSERT_EQ(got.ok(), c.arguments.has_value()) << c.params;
    if (got) {
      EXPECT_EQ(json::write_sorted(got->arguments), *c.arguments);
    }
  }
}

TEST(ShimCallOutcome, EveryHostAnswerBecomesOneTextResult) {
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
    bool is_error;
  };
  // Status 200 is the one that carries a result, and its text is the result written as JSON, so
  // the string oops keeps its quotes. A 200 body that does not fit gives host_unavailable. With
  // another status the host's own error code is passed on if it is text; otherwise the code is
  // host_error, which also covers 201 with a well-formed result.
  const Case cases[] = {
      {200, R"({"call_id":"c-1","is_error":false,"result":{"b":1,"a":2}})", R"({"a":2,"b":1})", false},
      {200, R"({"is_error":true,"result":"oops"})", R"("oops")", true},
      {200, R"({"is_error":false,"result":null})", "null", false},
      {200, R"([[1,2],false])", "[1,2]", false},
      {200, R"({"result":1})", R"({"error":{"code":"host_unavailable"}})", true},
      {200, R"({"is_error":"no","result":1})", R"({"error":{"code":"host_unavailable"}})", true},
      {200, R"({"is_error":false,"is_error":false,"result":1})", R"({"error":{"code":"host_unavailable"}})", true},
      {200, "not json", R"({"error":{"code":"host_unavailable"}})", true},
      {409, R"({"error":{"code":"no_active_turn"}})", R"({"error":{"code":"no_active_turn"}})", true},
      {401, R"({"error":{"code":"unauthorized"}})", R"({"error":{"code":"unauthorized"}})", true},
      {413, R"({"error":{"code":"payload_too_large"}})", R"({"error":{"code":"payload_too_large"}})", true},
      {500, "", R"({"error":{"code":"host_error"}})", true},
      {500, R"({"error":{"code":5}})", R"({"error":{"code":"host_error"}})", true},
      {502, R"({"error":"bad"})", R"({"error":{"code":"host_error"}})", true},
      {302, "", R"({"error":{"code":"host_error"}})", true},
      {201, R"({"is_error":false,"result":1})", R"({"error":{"code":"host_error"}})", true},
  };
  for (const Case& c : cases) {
    // Runs both steps as a chain, status and body to outcome and outcome to MCP result, so a case
    // covers the two together.
    json::Value result = result_from_outcome(outcome_from_answer(c.status, c.body));
    json::Object expected{{"content", json::Array{json::Object{{"text", c.text}, {"type", "text"}}}},
                          {"isError", c.is_error}};
    EXPECT_EQ(json::write_sorted(result), json::write_sorted(expected)) << c.status << " " << c.body;
  }
  // A timeout has no status or body, so its outcome is built by hand. The error object is JSON
  // inside a text field, hence the escaped quotes.
  EXPECT_EQ(json::write_sorted(result_from_outcome({ToolCallOutcome::TimedOut{}})),
            R"({"content":[{"text":"{\"error\":{\"code\":\"tool_timeout\"}}","type":"text"}],"isError":true})");
}

TEST(ShimCallRequest, IdsAreFreshAndTheBodyIsSorted) {
  const std::regex form("c-[0-9a-f]{32}");
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_call_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // Two prefix characters and twelve hex digits come first, so index 14 is the 13th digit, where
    // a UUID holds its version.
    EXPECT_EQ(id[14], '4');  // version nibble
    ids.insert(id);
  }
  // A set drops duplicates, so a size of 64 means that no id came twice.
  EXPECT_EQ(ids.size(), 64u);
  // The arguments go in as JSON text and come out as an object, not as a quoted string, while the
  // name is plain text and gets escaped.
  EXPECT_EQ(tool_call_body(R"({"a":1})", "c-x", "say \"hi\""),
            R"({"arguments":{"a":1},"call_id":"c-x","name":"say \"hi\""})");
}

TEST(ShimJoinUrl, DropsEveryTrailingSlash) {
  EXPECT_EQ(join_url("http://127.0.0.1:8080", "/v1/tools"), "http://127.0.0.1:8080/v1/tools");
  // Three slashes at the end of the base still leave a single one before the path.
  EXPECT_EQ(join_url("http://127.0.0.1:8080///", "/v1/tools"), "http://127.0.0.1:8080/v1/tools");
}

}  // namespace
}  // namespace tavrix::shim
