/*
 * Feeds raw input text through the shim's stdio loop and compares the exact text that comes out,
 * mostly together with the loop's exit code. The helper serve() builds a client, an in-memory
 * source and a sink, runs serve_stdio to its end and returns both results, so most checks are one
 * call on strings. The protocol tests look at what a line is answered with, the framing tests at
 * where lines begin and end. The failure test builds its own streams, because serve() has no way
 * to make them fail. Replies are compared as text, so member order counts.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/shim/protocol.hpp"
#include "tavrix/shim/server.hpp"

namespace tavrix::shim {
namespace {

using testing::run_task;
using testing::StringSink;
using testing::StringSource;

// Runs the loop over `input` with no host (nothing here may reach one).
std::pair<int, std::string> serve(std::string input, std::size_t max_line = kMaxLineBytes,
                                  std::size_t chunk = 1 << 20) {
  ShimConfig cfg;
  cfg.base_url = "http://127.0.0.1:9";
  cfg.port = 9;
  HostClient client(cfg);
  // `chunk` caps what one read returns, so a small value makes the loop put a line together from
  // several reads.
  StringSource in(std::move(input), chunk);
  StringSink out;
  // The client and both streams are locals here, which works because run_task returns after the
  // coroutine has finished.
  int code = run_task(serve_stdio(client, in, out, max_line));
  return {code, out.text};
}

// Members are in sorted order, as the server writes them. The id is null because an unreadable
// line has no id to give back.
const std::string kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
const std::string kInvalidNull = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
// Has the same code as an invalid request, -32600, so the message is what tells the two apart.
const std::string kTooLarge = R"({"error":{"code":-32600,"message":"request_too_large"},"id":null,"jsonrpc":"2.0"})";

TEST(ShimProtocol, EachLineGetsItsAnswerOrNone) {
  struct Case {
    std::string line;
    std::string answer;  // "" = no answer
  };
  // Text that is not exactly one JSON value is a parse error with a null id, even when an id could
  // be seen in it. Valid JSON of the wrong shape is an invalid request and keeps its id if it has
  // one. A missing id makes the message a notification, which gets no answer, while an explicit
  // null id still gets one. A batch array is refused as a whole with one reply.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"", kParseError},
      {"   \t ", kParseError},
      {"{", kParseError},
      {R"({"id":1,"method":"ping"} x)", kParseError},
      {R"({"id":1,"method":"ping"} // c)", kParseError},
      // A message is a dynamic value: a member given twice keeps its last value.
      {R"({"id":1,"id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"x","method":"ping","params":{"a":1,"a":[]}})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"id":2,"method":"ping"} x)", kParseError},
      {std::string(128, '[') + std::string(128, ']'), kParseError},
      {R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])", kInvalidNull},
      {"5", kInvalidNull},
      {R"("ping")", kInvalidNull},
      {R"({"id":"a","method":5})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"method":5})", kInvalidNull},
      {R"({"id":3})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"method":"ping"})", ""},
      {R"({"method":"tools/call","params":{"name":"x"}})", ""},
      {R"({"method":"notifications/initialized"})", ""},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[true]},"method":"ping"})", R"({"id":{"a":[true],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":7,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"PING"})", R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"a\"b\u00e9"})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: a\\\"b\u00e9\"},\"id\":7,\"jsonrpc\":\"2.0\"}"},
      {R"({"id":8,"method":"tools/call","params":{"name":""}})",
       R"({"error":{"code":-32602,"message":"invalid_params"},"id":8,"jsonrpc":"2.0"})"},
      {"  {\"id\":1,\"method\":\"ping\"}\r", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {std::string(126, '[') + R"({"id":1,"method":"ping"})", kParseError},
  };
  // Each case gets a fresh loop, so a bad line cannot affect the next case.
  for (const Case& c : cases) {
    auto [code, out] = serve(c.line + "\n");
    EXPECT_EQ(code, 0);
    // With no answer the output must be fully empty, without even a line end.
    EXPECT_EQ(out, c.answer.empty() ? "" : c.answer + "\n") << c.line;
  }
}

TEST(ShimProtocol, NestingUpToTheLimitIsRead) {
  // 126 array levels inside the message object: 127 levels in all.
  std::string deep = std::string(126, '[') + std::string(126, ']');
  // The object is level 1 and the 126 arrays are levels 2 to 127, which is still accepted.
  auto [code, out] = serve(R"({"id":1,"method":"ping","params":)" + deep + "}\n");
  EXPECT_EQ(out, std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})") + "\n");
  // One more array makes 128 levels. The reply then has a null id although the message starts with
  // id 1, because the whole line failed to parse.
  auto [code2, out2] = serve(R"({"id":1,"method":"ping","params":[)" + deep + "]}\n");
  EXPECT_EQ(out2, kParseError + "\n");
}

TEST(ShimProtocol, InitializeEchoesOnlyKnownVersions) {
  struct Case {
    std::string params;
    std::string version;
  };
  // A known version comes back unchanged. An unknown one, a number, params that are an array and
  // null params all fall back to 2025-06-18 instead of giving an error.
  const Case cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2026-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"(["2025-03-26"])", "2025-06-18"},
      {"null", "2025-06-18"},
  };
  for (const Case& c : cases) {
    // `params` is raw JSON text pasted into the message, so a case can hold a value of any type.
    auto [code, out] = serve(R"({"id":"i","method":"initialize","params":)" + c.params + "}\n");
    EXPECT_EQ(out, R"({"id":"i","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")" +
                       c.version + R"(","serverInfo":{"name":"tavrix","version":"0.1.0"}}})" + "\n")
        << c.params;
  }
  // Leaves params out and initializes twice in one session. Counting line ends checks that both
  // requests get a reply, not what the replies say.
  auto [code, out] = serve(R"({"id":1,"method":"initialize"})" "\n" R"({"id":2,"method":"initialize"})" "\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(ShimFraming, LineLengthLimitIsExactAndTheNextLineStillWorks) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})") + "\n";
  // Pad the message with spaces to an exact size.
  auto padded = [&](std::size_t size) { return ping + std::string(size - ping.size(), ' '); };

  // The limit counts the bytes before the line end, so a line of exactly kMaxLineBytes plus its
  // newline passes. The padding is trailing JSON whitespace and does not change the message.
  auto [c1, at_limit] = serve(padded(kMaxLineBytes) + "\n" + ping + "\n");
  EXPECT_EQ(at_limit, pong + pong);
  // One byte more gives one refusal, and the rest of that line is dropped up to its newline, so
  // the ping after it is read from its true start.
  auto [c2, over] = serve(padded(kMaxLineBytes + 1) + "\n" + ping + "\n");
  EXPECT_EQ(over, kTooLarge + "\n" + pong);
  // A long last line without a newline is still refused once when the input ends.
  auto [c3, over_at_end] = serve(ping + "\n" + padded(kMaxLineBytes + 5));
  EXPECT_EQ(over_at_end, pong + kTooLarge + "\n");
  // End of input also ends a line, so an unterminated message is answered.
  auto [c4, last_at_limit] = serve(padded(kMaxLineBytes));
  EXPECT_EQ(last_at_limit, pong);
  // Refused lines are not failures of the loop: the four exit codes add up to 0.
  EXPECT_EQ(c1 + c2 + c3 + c4, 0);
}

TEST(ShimFraming, SmallReadsAndSmallLimitsSplitLinesTheSameWay) {
  // Byte-at-a-time input and a 30-byte limit exercise every buffer boundary.
  const std::string ping = R"({"id":1,"method":"ping"})";  // 24 bytes
  const std::string pong = std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})") + "\n";
  // The lines are 24, 31, 30 and 24 bytes long, the last without a newline. With a limit of 30
  // just the second one (24 + 7) is too long, while the third (24 + 6) fits exactly.
  std::string input = ping + "\n" + ping + std::string(7, ' ') + "\n" + ping + std::string(6, ' ') + "\n" + ping;
  auto [code, out] = serve(input, 30, 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, pong + kTooLarge + "\n" + pong + pong);
}

TEST(ShimFraming, InvalidUtf8IsReplacedNotRefused) {
  // The literal is split before the b because b is a hex digit and would otherwise become part of
  // the \xfe escape. Each of the two bad bytes turns into its own U+FFFD, written EF BF BD.
  auto [code, out] = serve("{\"id\":\"a\xff\xfe" "b\",\"method\":\"ping\"}\n");
  EXPECT_EQ(out, "{\"id\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(ShimFraming, InputAndOutputFailuresEndWithOne) {
  ShimConfig cfg;
  cfg.port = 9;
  HostClient client(cfg);
  const std::string two = R"({"id":1,"method":"ping"})" "\n" R"({"id":2,"method":"ping"})" "\n";
  {
    StringSource in(two, 1 << 20, /*fail_at_end=*/true);
    StringSink out;
    // The source fails after its last byte, where a clean end of input would have given 0.
    EXPECT_EQ(run_task(serve_stdio(client, in, out)), 1);
    EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), 2);  // replies so far stay
  }
  {
    StringSource in(two);
    StringSink out(/*fail_after_writes=*/1);
    EXPECT_EQ(run_task(serve_stdio(client, in, out)), 1);
    // The sink takes one write and then fails. Finding the first reply with its newline shows that
    // both go out in the same write.
    EXPECT_EQ(out.text, std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})") + "\n");
  }
  {
    // Failing while a long line is being thrown away.
    StringSource in(std::string(100, 'x'), 1 << 20, true);
    StringSink out;
    // The 100 bytes pass the limit of 10, but the read fails before the line ends, so no refusal
    // is written and the exit code reports the failure.
    EXPECT_EQ(run_task(serve_stdio(client, in, out, 10)), 1);
    EXPECT_EQ(out.text, "");
  }
}

// Pins the sorted member order for an error that also has data: code, data, message.
TEST(ShimResponses, ErrorDataSitsBetweenCodeAndMessage) {
  EXPECT_EQ(error_response(json::Value(4), kServerError, "host_unavailable",
                           json::Value(json::Object{{"code", "host_unavailable"}})),
            R"({"error":{"code":-32000,"data":{"code":"host_unavailable"},"message":"host_unavailable"},"id":4,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace tavrix::shim
