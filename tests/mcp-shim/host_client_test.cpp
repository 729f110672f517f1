/*
 * Runs the shim's line server in process against a scripted loopback host and compares its answers
 * byte for byte. ask() passes request lines through serve_stdio and splits the output into
 * answers, while the HostClient makes the HTTP requests and TestHost records them for later
 * checks. Expected lines are built by small helpers that write members in sorted order, because
 * the comparison is on text and not on parsed JSON. A HostClient keeps a fetched tool list from
 * one ask() to the next, so tests that depend on a fetch start with a new client.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

#include "support.hpp"
#include "tavrix/shim/server.hpp"
#include "test_host.hpp"

namespace tavrix::shim {
namespace {

using testing::HostReply;
using testing::run_task;
using testing::SeenRequest;
using testing::StringSink;
using testing::StringSource;
using testing::TestHost;

const std::string kSecret = std::string(32, 'a') + std::string(32, '0');
const std::string kOneTool = R"([{"name":"echo","description":"Echoes","input_schema":{"type":"object"}}])";
// What kOneTool must become for the client: input_schema is renamed inputSchema, the _meta member
// is added and the members are sorted.
const std::string kOneToolResult =
    R"({"tools":[{"_meta":{"anthropic/alwaysLoad":true},"description":"Echoes","inputSchema":{"type":"object"},"name":"echo"}]})";

// Fills the configuration directly instead of through load_config, which lets a test choose a
// limit of a few milliseconds.
ShimConfig config_for(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ShimConfig cfg;
  cfg.port = port;
  cfg.base_url = "http://127.0.0.1:" + std::to_string(port);
  cfg.secret = kSecret;
  cfg.call_timeout = timeout;
  return cfg;
}

// Each line's answer, in order.
std::vector<std::string> ask(HostClient& client, const std::vector<std::string>& lines) {
  std::string input;
  for (auto& l : lines) input += l + "\n";
  StringSource in(input);
  StringSink out;
  // Zero is the result for reaching the end of the input; refused or failed requests before that
  // do not change it.
  EXPECT_EQ(run_task(serve_stdio(client, in, out)), 0);
  std::vector<std::string> answers;
  std::size_t start = 0;
  // The condition stores the line break's position in i and the step moves just past it: "a\nb\n"
  // gives i = 1, start = 2, then i = 3, start = 4, and the search ends. Text after the last line
  // break is dropped, so an unterminated answer shows up as a missing one.
  for (std::size_t i; (i = out.text.find('\n', start)) != std::string::npos; start = i + 1) {
    answers.push_back(out.text.substr(start, i - start));
  }
  return answers;
}

// The default ids differ, 1 for a list and 2 for a call, and the fixed error texts below rely on
// them.
std::string list_line(int id = 1) { return R"({"id":)" + std::to_string(id) + R"(,"method":"tools/list"})"; }
// The params text is pasted in unchecked, so a test can also send shapes that are not valid
// params.
std::string call_line(const std::string& params, int id = 2) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + params + "}";
}
std::string ok(int id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}
// text_json must already be a JSON string literal, normally from quoted(). A tool's result is JSON
// carried inside a string, so its quotes are escaped once more: {"a":1} appears as "{\"a\":1}".
std::string tool_result(const std::string& text_json, bool is_error) {
  return R"({"content":[{"text":)" + text_json + R"(,"type":"text"}],"isError":)" + (is_error ? "true" : "false") + "}";
}
std::string quoted(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }
const std::string kListFailed =
    R"({"error":{"code":-32000,"data":{"code":"host_unavailable"},"message":"host_unavailable"},"id":1,"jsonrpc":"2.0"})";

TEST(ShimToolsList, FetchesOnceWithTheSecretAndServesTheCacheAfterTheHostIsGone) {
  TestHost host(testing::echo_host(kOneTool, kSecret));
  HostClient client(config_for(host.port()));
  EXPECT_EQ(ask(client, {list_line()}), std::vector<std::string>{ok(1, kOneToolResult)});
  auto seen = host.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/tools");
  EXPECT_EQ(seen[0].headers.find("x-tavrix-session")->second, kSecret);
  EXPECT_EQ(seen[0].headers.find("host")->second, "127.0.0.1:" + std::to_string(host.port()));
  // With the host stopped, the same client can only answer from its own copy. Each answer still
  // carries the id of its own request.
  host.stop();
  EXPECT_EQ(ask(client, {list_line(3), list_line(4)}),
            (std::vector<std::string>{ok(3, kOneToolResult), ok(4, kOneToolResult)}));
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST(ShimToolsList, AnyFailureIsHostUnavailableAndIsNotCached) {
  struct Case {
    HostReply reply;
  };
  // Each row breaks one thing. The 500 and the redirect carry a usable list, so a client that
  // ignored the status would wrongly succeed; the redirect's target would also answer properly if
  // it were followed. A tool without a description spoils the list.
  const HostReply failures[] = {
      {401, R"({"error":{"code":"signed_out"}})"},
      {500, kOneTool},
      {301, kOneTool, HostReply::Mode::normal, {{"Location", "/v1/tools"}}},
      {200, R"([{"name":"echo","input_schema":{}}])"},
      {200, "not json"},
      {200, R"({"tools":"none"})"},
      {200, kOneTool, HostReply::Mode::close_early},
  };
  for (const HostReply& failure : failures) {
    int calls = 0;
    // Only the first request gets the failure. The second list line must therefore reach the host
    // again and succeed, which it could not do if the failure had been remembered. The counter is
    // declared before the host so that it outlives the handler that refers to it.
    TestHost host([&](const SeenRequest&) { return ++calls == 1 ? failure : HostReply{200, kOneTool}; });
    HostClient client(config_for(host.port()));
    EXPECT_EQ(ask(client, {list_line(), list_line(2)}),
              (std::vector<std::string>{kListFailed, ok(2, kOneToolResult)}))
        << failure.status << " " << failure.body;
  }
}

TEST(ShimToolsList, ChunkedAndCloseDelimitedBodiesAreReadWhole) {
  for (auto mode : {HostReply::Mode::chunked, HostReply::Mode::until_close}) {
    // The list arrives here inside an object under "tools"; the other tests send the bare array,
    // and both give the same result.
    TestHost host([&](const SeenRequest&) { return HostReply{200, "{\"tools\":" + kOneTool + "}", mode}; });
    HostClient client(config_for(host.port()));
    EXPECT_EQ(ask(client, {list_line()}), std::vector<std::string>{ok(1, kOneToolResult)});
  }
}

// tools/list waits as long as the host takes: the tool-call limit (here
// far shorter than the host's answer) does not apply to it.
TEST(ShimToolsList, HasNoTimeLimit) {
  TestHost host([](const SeenRequest&) {
    HostReply r{200, kOneTool};
    r.delay = std::chrono::milliseconds(400);
    return r;
  });
  HostClient client(config_for(host.port(), std::chrono::milliseconds(20)));
  EXPECT_EQ(ask(client, {list_line()}), std::vector<std::string>{ok(1, kOneToolResult)});
}

TEST(ShimToolsList, NoHostListeningAnswersAtOnce) {
  // A host is started and destroyed just to learn a port that was free a moment ago and now has no
  // listener.
  std::uint16_t port;
  { TestHost gone(testing::echo_host(kOneTool, kSecret)); port = gone.port(); }
  HostClient client(config_for(port));
  EXPECT_EQ(ask(client, {list_line()}), std::vector<std::string>{kListFailed});
}

TEST(ShimToolsCall, SendsOneSortedPostPerCallOnItsOwnConnection) {
  TestHost host(testing::echo_host(kOneTool, kSecret));
  HostClient client(config_for(host.port()));
  // A member given twice in the arguments keeps its last value.
  auto answers = ask(client, {call_line(R"({"name":"echo","arguments":{"b":[1,{"y":1,"x":2}],"a":0,"a":"é"}})"),
                              call_line(R"({"name":"echo"})", 3)});
  ASSERT_EQ(answers.size(), 2u);
  // Members are sorted at every depth, so y,x becomes x,y inside the array, while the array keeps
  // its own order. Of the two values for a, the 0 is gone.
  EXPECT_EQ(answers[0], ok(2, tool_result(quoted(R"({"echo":{"a":"é","b":[1,{"x":2,"y":1}]}})"), false)));
  // A call without arguments reaches the host as an empty object, not as a missing member.
  EXPECT_EQ(answers[1], ok(3, tool_result(quoted(R"({"echo":{}})"), false)));

  auto seen = host.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::regex body_form(R"(\{"arguments":\{"a":"é","b":\[1,\{"x":2,"y":1\}\]\},"call_id":"c-[0-9a-f]{32}","name":"echo"\})");
  EXPECT_TRUE(std::regex_match(seen[0].body, body_form)) << seen[0].body;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/tool-calls");
  EXPECT_EQ(seen[0].headers.find("content-type")->second, "application/json");
  EXPECT_EQ(seen[0].headers.find("x-tavrix-session")->second, kSecret);
  EXPECT_EQ(seen[0].headers.count("x-tavrix-session"), 1u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
  // An id is 34 characters, "c-" and 32 hex digits. The arguments contain no "c-", so the first
  // match in each body is the id, and two calls must not share one.
  EXPECT_NE(seen[0].body.substr(seen[0].body.find("c-"), 34), seen[1].body.substr(seen[1].body.find("c-"), 34));
}

TEST(ShimToolsCall, HostAnswersMapToToolResults) {
  struct Case {
    HostReply reply;
    // The text before quoting. A result that is itself a string keeps its JSON quotes, so "s" is
    // expected with them.
    std::string text;
    bool is_error;
  };
  const std::string big(9 * 1024 * 1024, 'x');  // above Beast's default body limit
  // A 200 passes on the host's result and is_error flag. Another status passes on the body if it
  // holds an error object, and becomes host_error if it is empty. A 200 that lacks those members
  // or is cut off counts as host_unavailable. All of these are tool results, not protocol errors.
  const Case cases[] = {
      {{200, R"({"call_id":"c","is_error":true,"result":{"message":"x"}})"}, R"({"message":"x"})", true},
      {{200, R"({"call_id":"c","is_error":false,"result":"s"})", HostReply::Mode::chunked}, R"("s")", false},
      {{200, R"({"is_error":false,"result":"s"})", HostReply::Mode::until_close}, R"("s")", false},
      {{200, R"({"is_error":false,"result":"late"})", HostReply::Mode::normal, {}, std::chrono::milliseconds(150)}, R"("late")", false},
      {{200, R"({"is_error":false,"result":")" + big + R"("})"}, quoted(big), false},
      {{409, R"({"error":{"code":"no_active_turn"}})"}, R"({"error":{"code":"no_active_turn"}})", true},
      {{400, R"({"error":{"code":"invalid_request"}})", HostReply::Mode::chunked}, R"({"error":{"code":"invalid_request"}})", true},
      {{500, ""}, R"({"error":{"code":"host_error"}})", true},
      {{307, "", HostReply::Mode::normal, {{"Location", "http://127.0.0.1:1/v1/tool-calls"}}}, R"({"error":{"code":"host_error"}})", true},
      {{200, R"({"call_id":"c"})"}, R"({"error":{"code":"host_unavailable"}})", true},
      {{200, "", HostReply::Mode::close_early}, R"({"error":{"code":"host_unavailable"}})", true},
  };
  for (const Case& c : cases) {
    TestHost host([&](const SeenRequest&) { return c.reply; });
    HostClient client(config_for(host.port()));
    auto answers = ask(client, {call_line(R"({"name":"echo","arguments":{}})")});
    ASSERT_EQ(answers.size(), 1u);
    const std::string expected = ok(2, tool_result(quoted(c.text), c.is_error));
    // A plain comparison with a shortened message, because a failure of the 9 MiB row would
    // otherwise print both texts in full.
    EXPECT_TRUE(answers[0] == expected) << answers[0].substr(0, 300) << " for status "
        << c.reply.status;
    EXPECT_EQ(host.requests().size(), 1u);  // never retried, never redirected
  }
}

TEST(ShimToolsCall, ArgumentSizeIsCheckedBeforeAnythingIsSent) {
  TestHost host(testing::echo_host(kOneTool, kSecret));
  HostClient client(config_for(host.port()));
  // {"k":"<pad>"} is 8 bytes around the padding.
  auto args = [](std::size_t total) { return R"({"k":")" + std::string(total - 8, 'p') + R"("})"; };
  // The limit is inclusive: one byte over is refused and exactly the limit is sent. The oversized
  // call comes first, which also shows that the session carries on after it.
  auto answers = ask(client, {call_line(R"({"name":"echo","arguments":)" + args(kMaxArgumentBytes + 1) + "}"),
                              call_line(R"({"name":"echo","arguments":)" + args(kMaxArgumentBytes) + "}", 3)});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], ok(2, tool_result(quoted(R"({"error":{"code":"invalid_arguments"}})"), true)));
  EXPECT_NE(answers[1].find(R"(\"echo\":{\"k\":\"ppp)"), std::string::npos);
  auto seen = host.requests();
  // One request for two calls: the refused one never reached the host.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(args(kMaxArgumentBytes)), std::string::npos);
}

TEST(ShimToolsCall, NoHostIsUnavailableAndASilentHostTimesOut) {
  std::uint16_t port;
  { TestHost gone(testing::echo_host(kOneTool, kSecret)); port = gone.port(); }
  {
    HostClient client(config_for(port));
    EXPECT_EQ(ask(client, {call_line(R"({"name":"echo"})")}),
              std::vector<std::string>{ok(2, tool_result(quoted(R"({"error":{"code":"host_unavailable"}})"), true))});
  }
  // The deadline covers the whole exchange: waiting for the head and reading the body.
  for (auto mode : {HostReply::Mode::never, HostReply::Mode::stall_body}) {
    TestHost silent([&](const SeenRequest&) { return HostReply{200, R"({"is_error":false,"result":"abcdef"})", mode}; });
    HostClient client(config_for(silent.port(), std::chrono::milliseconds(50)));
    // The ping behind the timed-out call must still be answered, so a silent host costs one call
    // and not the session.
    EXPECT_EQ(ask(client, {call_line(R"({"name":"echo"})"), R"({"id":9,"method":"ping"})"}),
              (std::vector<std::string>{ok(2, tool_result(quoted(R"({"error":{"code":"tool_timeout"}})"), true)),
                                        ok(9, "{}")}));
  }
}

TEST(ShimToolsCall, ParamsAreCheckedBeforeTheHost) {
  TestHost host(testing::echo_host(kOneTool, kSecret));
  HostClient client(config_for(host.port()));
  // Malformed params give a JSON-RPC error, unlike oversized arguments, which give a tool result
  // with isError set.
  const std::string refused = R"({"error":{"code":-32602,"message":"invalid_params"},"id":2,"jsonrpc":"2.0"})";
  for (const char* params : {R"({"name":""})", R"({"name":"echo","arguments":[]})", "[]", "null"}) {
    EXPECT_EQ(ask(client, {call_line(params)}), std::vector<std::string>{refused}) << params;
  }
  // The counter covers all four attempts, since they share this host and client.
  EXPECT_EQ(host.requests().size(), 0u);
}

}  // namespace
}  // namespace tavrix::shim
