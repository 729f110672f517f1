// The relay's turn gate, limits and replies, with the page's side of the
// pending table standing in for the web application.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "support.hpp"

namespace tavrix::host {
namespace {

using namespace testing;

// Runs relay calls as coroutines on the fixture's runtime while the test thread plays the page: it
// starts a call, takes the event that call emitted, answers it through the shared pending table
// and reads the reply from a future. A call that has reached the page stays open until it is
// answered, times out or is replaced, so a test has to answer before it blocks on the future.
// Calls refused before the page need no answer and use the helper that waits by itself. The last
// test leaves the relay out and drives relay_tool_call on the same table.
rt::Task<void> run_call(std::shared_ptr<ToolRelay> relay, std::string body, std::shared_ptr<std::promise<ShimReply>> out) {
  out->set_value(co_await relay->call_tool(std::move(body)));
}

rt::Task<ShimReply> list(std::shared_ptr<ToolRelay> relay) { co_return co_await relay->list_tools(); }

class RelayTest : public ::testing::Test {
 protected:
  // A fresh relay is signed in and has no active turn, so a test calls begin_turn before it
  // expects a call to pass. The sink shares the fixture's table and page; the timeout tests pass a
  // short limit here.
  std::shared_ptr<ToolRelay> make(std::chrono::steady_clock::duration timeout = kToolCallTimeout) {
    auto sink = std::make_shared<PendingToolCallSink>(pending, page.emitter());
    return create_relay(new_uuid_v4(), sample_tools(), sink, timeout);
  }
  // Starts a call; its reply comes later.
  std::future<ShimReply> start(const std::shared_ptr<ToolRelay>& relay, std::string body) {
    // The coroutine outlives this function, so it shares ownership of the promise until it has set
    // the reply.
    auto p = std::make_shared<std::promise<ShimReply>>();
    auto f = p->get_future();
    runtime.spawn(run_call(relay, std::move(body), p));
    return f;
  }
  // For calls that end without the page: an accepted call would wait here for an answer nobody
  // gives. The result is the status, a space and the body with sorted keys, so one string
  // comparison covers both.
  std::string call(const std::shared_ptr<ToolRelay>& relay, std::string body) {
    auto f = start(relay, std::move(body));
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    auto r = f.get();
    return std::to_string(r.status) + " " + json::write_sorted(r.body);
  }
  // The parts are pasted in unescaped. The id and name must therefore need no JSON escaping, while
  // args is raw JSON and can be an object, null or a quoted string.
  static std::string body(std::string_view id, std::string_view name, std::string_view args = "{}") {
    return R"({"call_id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","arguments":)" +
           std::string(args) + "}";
  }
  // Answers the next call the page sees.
  json::Value answer_next(bool ok, json::Value result) {
    auto ev = page.next();
    EXPECT_TRUE(ev.has_value());
    // gtest's ASSERT macros need a function that returns void, so a missing event is recorded
    // above and the helper leaves by hand.
    if (!ev) return nullptr;
    EXPECT_TRUE(answer_call(*pending, *ev, ok, std::move(result)));
    return *ev;
  }

  rt::Runtime runtime;
  // Shared by the sink, which waits on an entry, and the test, which answers it. Its size shows
  // whether a finished call left an entry behind.
  std::shared_ptr<PendingToolCalls> pending = std::make_shared<PendingToolCalls>();
  PageEvents page;
};

TEST_F(RelayTest, ACallReachesThePageAndItsAnswerComesBack) {
  auto relay = make();
  const Uuid turn = new_uuid_v4();
  relay->begin_turn(turn);

  // The keys are given out of order at the top level and hold a nested null and array, so the
  // sorted comparison below checks content and not key order.
  auto f = start(relay, body("c1", "echo", R"({"b":1,"a":{"d":null,"c":[2]}})"));
  auto ev = page.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(json::write_sorted(*ev), R"({"arguments":{"a":{"c":[2],"d":null},"b":1},"callId":"c1","name":"echo",)"
                                     R"("sessionId":")" + relay->session_id().to_string() + R"(","turnId":")" +
                                         turn.to_string() + R"("})");
  EXPECT_EQ(pending->size(), 1u);
  ASSERT_TRUE(answer_call(*pending, *ev, true, json::Object{{"out", 1}}));
  auto r = f.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::write_sorted(r.body), R"({"call_id":"c1","is_error":false,"result":{"out":1}})");
  EXPECT_EQ(pending->size(), 0u);

  // A failure of the tool comes back as the page gave it.
  auto g = start(relay, body("c2", "fail", "null"));
  // Keeping the event lets the test look at its arguments and try to answer it a second time.
  auto failed = answer_next(false, json::Object{{"message", "x"}});
  EXPECT_TRUE(failed.at("arguments").is_null());
  EXPECT_EQ(json::write_sorted(g.get().body), R"({"call_id":"c2","is_error":true,"result":{"message":"x"}})");
  // The same answer again finds nothing.
  EXPECT_FALSE(answer_call(*pending, failed, true, nullptr));
}

TEST_F(RelayTest, RefusalsBeforeThePage) {
  auto relay = make();
  EXPECT_EQ(call(relay, body("c", "echo")), R"(409 {"error":{"code":"no_active_turn"}})");
  // Leaving out the arguments makes the body malformed, whereas an explicit null is accepted. No
  // turn is active here, so a 400 instead of a 409 shows that the body is checked before the turn.
  EXPECT_EQ(call(relay, R"({"call_id":"c","name":"echo"})"), R"(400 {"error":{"code":"invalid_request"}})");
  auto tools = runtime.block_on(list(relay));
  EXPECT_EQ(tools.status, 200);
  // Listing needs no active turn, unlike calling.
  EXPECT_EQ(json::write_sorted(tools.body), json::write_sorted(json::Value(sample_tools())));

  relay->begin_turn(new_uuid_v4());
  // Tool names match by exact case. Once a turn is active, a refusal is a 200 whose body has
  // is_error set, not an HTTP error.
  EXPECT_EQ(call(relay, body("c", "Echo")), R"(200 {"call_id":"c","is_error":true,"result":{"error":{"code":"not_found"}}})");
  // The compact text of the arguments may be 262,144 bytes, not one more.
  const std::string at_limit = "\"" + std::string(kMaxArgumentBytes - 2, 'x') + "\"";
  // The two quotes count as well: 262,143 letters plus 2 make 262,145 bytes, one over, while the
  // text above has 262,142 letters and lands on the limit.
  const std::string over = "\"" + std::string(kMaxArgumentBytes - 1, 'x') + "\"";
  EXPECT_EQ(call(relay, body("c", "echo", over)),
            R"(200 {"call_id":"c","is_error":true,"result":{"error":{"code":"invalid_arguments"}}})");
  auto f = start(relay, body("big", "echo", at_limit));
  answer_next(true, nullptr);
  EXPECT_EQ(f.get().status, 200);
  // Just the call at the limit was emitted; the wrong name and the oversized arguments stopped
  // earlier.
  EXPECT_EQ(page.count(), 1u);
  EXPECT_EQ(relay->active_turn()->tool_calls, 3u);  // the two refused ones count too

  relay->end_turn();
  EXPECT_EQ(call(relay, body("c", "echo")), R"(409 {"error":{"code":"no_active_turn"}})");
}

TEST_F(RelayTest, FortyCallsATurn) {
  auto relay = make();
  relay->begin_turn(new_uuid_v4());
  // Refused calls use up the allowance too: 39 unknown names leave room for one more call, which
  // still reaches the page as number 40.
  for (int i = 0; i < 39; ++i) EXPECT_NE(call(relay, body("c", "nope")).find("not_found"), std::string::npos);
  auto f = start(relay, body("c40", "echo"));
  answer_next(true, nullptr);
  EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(call(relay, body("c41", "echo")),
            R"(200 {"call_id":"c41","is_error":true,"result":{"error":{"code":"tool_execution_limit"}}})");
  EXPECT_EQ(relay->active_turn()->tool_calls, 40u);
  // Not counted, and a bad body is still a bad body.
  EXPECT_EQ(call(relay, "[]"), R"(400 {"error":{"code":"invalid_request"}})");

  // A new turn starts with a fresh count, even though the old one was not ended first.
  relay->begin_turn(new_uuid_v4());
  auto g = start(relay, body("next", "echo"));
  answer_next(true, nullptr);
  EXPECT_EQ(g.get().status, 200);
}

TEST_F(RelayTest, SignOut) {
  auto relay = make();
  relay->begin_turn(new_uuid_v4());
  relay->mark_signed_out();
  // Signed out, a listing fails with a 401, while a call within a turn gets a 200 carrying the
  // same code as a tool error.
  EXPECT_EQ(json::write_sorted(runtime.block_on(list(relay)).body), R"({"error":{"code":"signed_out"}})");
  EXPECT_EQ(runtime.block_on(list(relay)).status, 401);
  EXPECT_EQ(call(relay, body("c", "echo")),
            R"(200 {"call_id":"c","is_error":true,"result":{"error":{"code":"signed_out"}}})");
  relay->end_turn();
  // With the turn ended, the same call gets a 409, so the turn check comes before the sign-out
  // check.
  EXPECT_EQ(call(relay, body("c", "echo")), R"(409 {"error":{"code":"no_active_turn"}})");
  EXPECT_EQ(page.count(), 0u);
}

TEST_F(RelayTest, OneCallAtATimeInOrderOfArrival) {
  auto relay = make();
  relay->begin_turn(new_uuid_v4());
  auto first = start(relay, body("a", "echo"));
  // Waiting for this event makes sure that the first call holds the gate before the others are
  // started.
  auto a = page.next();
  ASSERT_TRUE(a);
  auto second = start(relay, body("b", "echo"));
  auto third = start(relay, body("c", "echo"));
  // A bad body is answered at once, without waiting at the gate.
  EXPECT_EQ(call(relay, "{"), R"(400 {"error":{"code":"invalid_request"}})");
  EXPECT_FALSE(page.next(150ms)) << "the second call reached the page before the first was answered";
  // The answer frees the gate for the second call, whose own answer then lets the third through.
  ASSERT_TRUE(answer_call(*pending, *a, true, "A"));
  EXPECT_EQ(answer_next(true, "B").at("callId"), "b");
  EXPECT_EQ(answer_next(true, "C").at("callId"), "c");
  EXPECT_EQ(json::write_sorted(first.get().body), R"({"call_id":"a","is_error":false,"result":"A"})");
  EXPECT_EQ(json::write_sorted(second.get().body), R"({"call_id":"b","is_error":false,"result":"B"})");
  EXPECT_EQ(json::write_sorted(third.get().body), R"({"call_id":"c","is_error":false,"result":"C"})");
}

TEST_F(RelayTest, NoAnswerInTimeIsATimeOutAndTheLateAnswerIsStale) {
  auto relay = make(60ms);
  relay->begin_turn(new_uuid_v4());
  auto f = start(relay, body("slow", "echo"));
  auto ev = page.next();
  ASSERT_TRUE(ev);
  // Nobody answers, so this blocks until the 60 ms limit ends the call. The timeout also takes the
  // entry out of the table, which is why the late answer finds nothing.
  EXPECT_EQ(json::write_sorted(f.get().body),
            R"({"call_id":"slow","is_error":true,"result":{"error":{"code":"tool_timeout"}}})");
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_FALSE(answer_call(*pending, *ev, true, nullptr));
  // The gate is free again.
  auto g = start(relay, body("next", "echo"));
  answer_next(true, nullptr);
  EXPECT_EQ(g.get().status, 200);
}

TEST_F(RelayTest, AnAnswerAtTheDeadlineGivesExactlyOneReply) {
  auto relay = make(20ms);
  relay->begin_turn(new_uuid_v4());
  std::mt19937 jitter(7);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "r" + std::to_string(i);
    auto f = start(relay, body(id, "echo"));
    auto ev = page.next();
    ASSERT_TRUE(ev);
    // The sleep runs from 14,000 to 25,999 microseconds, on both sides of the 20 ms limit: a
    // remainder of 3,000 asks for 17 ms, one of 9,000 for 23 ms. The fixed seed repeats the same
    // sequence in each run.
    std::this_thread::sleep_for(std::chrono::microseconds(14000 + jitter() % 12000));
    const bool delivered = answer_call(*pending, *ev, true, "value");
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << i;
    const std::string reply = json::write_sorted(f.get().body);
    const bool timed_out = reply.find("tool_timeout") != std::string::npos;
    // Either side may win the race, so just one direction is checked: a reply that is not a
    // timeout must come from an answer the table accepted.
    if (!timed_out) {
      EXPECT_TRUE(delivered) << i;
      EXPECT_EQ(reply, R"({"call_id":")" + id + R"(","is_error":false,"result":"value"})");
    }
    EXPECT_EQ(pending->size(), 0u);
    EXPECT_FALSE(answer_call(*pending, *ev, true, "again"));
  }
}

TEST_F(RelayTest, AFailedEmitIsUnavailable) {
  auto relay = make();
  relay->begin_turn(new_uuid_v4());
  page.fail_emits(true);
  // The call ends with an error instead of waiting for an answer to an event the page never got,
  // and its entry is removed.
  EXPECT_EQ(call(relay, body("c", "echo")),
            R"(200 {"call_id":"c","is_error":true,"result":{"error":{"code":"mcp_unavailable"}}})");
  EXPECT_EQ(pending->size(), 0u);
}

// Goes around the relay and so around its gate, which would keep a second call from the page while
// the first still waits.
rt::Task<void> relay_into(std::shared_ptr<PendingToolCalls> pending, ToolCallEmitter emit, ToolCallRequest request,
                          std::shared_ptr<std::promise<ToolReply>> out) {
  out->set_value(co_await relay_tool_call(std::move(pending), std::move(emit), std::move(request)));
}

TEST_F(RelayTest, ACallUnderTheSameKeyReplacesTheWaitingOne) {
  const Uuid turn = new_uuid_v4();
  auto start_relay = [&] {
    auto p = std::make_shared<std::promise<ToolReply>>();
    auto f = p->get_future();
    // The first value is new in each request and the second still replaces the first, so that
    // value is not part of the key. The turn and call id stay the same.
    runtime.spawn(relay_into(pending, page.emitter(), ToolCallRequest{new_uuid_v4(), turn, "same", "echo", nullptr}, p));
    return f;
  };
  auto first = start_relay();
  // The first call must be waiting in the table before the second starts, or there would be
  // nothing to replace.
  ASSERT_TRUE(page.next());
  auto second = start_relay();
  auto ev = page.next();
  ASSERT_TRUE(ev);
  auto replaced = first.get();
  EXPECT_FALSE(replaced.ok);
  EXPECT_EQ(json::write_sorted(replaced.result), R"({"error":{"code":"mcp_unavailable"}})");
  // The replaced call's end leaves the new entry alone.
  EXPECT_EQ(pending->size(), 1u);
  ASSERT_TRUE(answer_call(*pending, *ev, true, 5));
  auto answered = second.get();
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.result, json::Value(5));
}

}  // namespace
}  // namespace tavrix::host
