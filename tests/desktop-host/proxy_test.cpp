// A session's loopback host over real sockets on 127.0.0.1: exact request
// bytes in, status, content type and exact body out; keep-alive, refusals
// without reading a body, time limits, the connection cap, stop and abort.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "support.hpp"
#include "tavrix/host/proxy_guard.hpp"
#include "tavrix/host/proxy_secret.hpp"
#include "tavrix/host/relay_session_tools.hpp"

// Each test opens one or more sessions, talks to their ports with raw client connections and plays
// the page by taking events from the fixture and answering them. A tool call passes the request
// guard, waits at a turn gate that lets one call through at a time, and then has a pending entry
// until the page answers. Tests that count or forward calls begin a turn on the relay first. The
// later tests cover shutdown, descriptors leaking into a child process and the file that holds a
// session's secret.
extern char** environ;

namespace tavrix::host {
namespace {

using namespace testing;

constexpr const char* kJson = "application/json";

std::string err_body(std::string_view code) { return R"({"error":{"code":")" + std::string(code) + R"("}})"; }

// A tool-call body of exactly `size` bytes for a tool that does not exist:
// the relay answers it without the page.
std::string padded_call(std::size_t size) {
  // The base text is 46 bytes long and spaces fill the rest, which JSON allows after a value. A
  // size below 46 would cut the object short.
  std::string body = R"({"call_id":"p","name":"nope","arguments":null})";
  body.resize(size, ' ');
  return body;
}

std::string chunked_post(std::string_view secret, std::string_view body) {
  std::string r = "POST /v1/tool-calls HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrix-Session: " + std::string(secret) +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk carries at most 50,000 bytes behind its length in hex. A body of 120,000 bytes
  // becomes chunks of c350, c350 and 4e20, and the final zero-length chunk ends it.
  for (std::size_t i = 0; i < body.size(); i += 50'000) {
    auto part = body.substr(i, 50'000);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    r += len;
    r += part;
    r += "\r\n";
  }
  return r + "0\r\n\r\n";
}

// Sessions are locals of each test, so they are destroyed before the runtime, the pending calls
// and the page that they were built on. All sessions of one test share these three members.
class ProxyTest : public ::testing::Test {
 protected:
  std::unique_ptr<Session> open(ProxyOptions options = {}, std::chrono::steady_clock::duration timeout = kToolCallTimeout) {
    return std::make_unique<Session>(runtime, pending, page, sample_tools(), options, timeout);
  }
  rt::Runtime runtime;
  std::shared_ptr<PendingToolCalls> pending = std::make_shared<PendingToolCalls>();
  PageEvents page;
};

TEST_F(ProxyTest, AnswersEveryRequestByTheGuardsOrder) {
  auto s = open();
  // The relay's count of tool calls belongs to the active turn, and it is read after the loop.
  s->relay->begin_turn(new_uuid_v4());
  const std::string& k = s->secret;
  std::string wrong = k;
  // Swapping between 'a' and 'b' guarantees a different last character while the text stays valid
  // hex of the same length.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  std::string upper = k;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string tools = json::write_sorted(json::Value(sample_tools()));
  const std::string not_found_call = R"({"call_id":"p","is_error":true,"result":{"error":{"code":"not_found"}}})";

  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    std::string body;
    bool head = false;
  };
  // The rows fix the order of the checks. A wrong secret gives 401 even with an unknown path or an
  // oversized body, so the secret comes first. An exact path match comes next, then the method,
  // then the body size. Paths are not normalised, but a query string is ignored.
  const Case cases[] = {
      {"tools", get_request("/v1/tools", k), 200, tools},
      {"header in lower case", "GET /v1/tools HTTP/1.1\r\nx-tavrix-session: " + k + "\r\n\r\n", 200, tools},
      {"header in odd case", "GET /v1/tools HTTP/1.1\r\nX-TAVRIX-session: " + k + "\r\n\r\n", 200, tools},
      {"query string", get_request("/v1/tools?cursor=2&x", k), 200, tools},
      {"HTTP/1.0", "GET /v1/tools HTTP/1.0\r\nX-Tavrix-Session: " + k + "\r\n\r\n", 200, tools},
      {"no secret", "GET /v1/tools HTTP/1.1\r\nHost: x\r\n\r\n", 401, err_body("unauthorized")},
      {"secret twice", get_request("/v1/tools", k, "X-Tavrix-Session: " + k + "\r\n"), 401, err_body("unauthorized")},
      {"last character off", get_request("/v1/tools", wrong), 401, err_body("unauthorized")},
      {"one character short", get_request("/v1/tools", k.substr(0, 63)), 401, err_body("unauthorized")},
      {"upper case", get_request("/v1/tools", upper), 401, err_body("unauthorized")},
      {"empty", get_request("/v1/tools", ""), 401, err_body("unauthorized")},
      {"wrong secret, unknown path", get_request("/admin", wrong), 401, err_body("unauthorized")},
      {"trailing slash", get_request("/v1/tools/", k), 404, err_body("not_found")},
      {"upper-case letter", get_request("/v1/Tools", k), 404, err_body("not_found")},
      {"encoded letter", get_request("/v1/tool%73", k), 404, err_body("not_found")},
      {"double slash", get_request("//v1/tools", k), 404, err_body("not_found")},
      {"root", get_request("/", k), 404, err_body("not_found")},
      {"absolute form", get_request("http://127.0.0.1/v1/tools", k), 404, err_body("not_found")},
      {"POST tools", post_request("/v1/tools", k, "{}"), 405, err_body("method_not_allowed")},
      {"GET tool-calls", get_request("/v1/tool-calls", k), 405, err_body("method_not_allowed")},
      {"PUT tool-calls", "PUT /v1/tool-calls HTTP/1.1\r\nX-Tavrix-Session: " + k + "\r\nContent-Length: 0\r\n\r\n", 405,
       err_body("method_not_allowed")},
      {"HEAD", "HEAD /v1/tools HTTP/1.1\r\nX-Tavrix-Session: " + k + "\r\n\r\n", 405, "", true},
      {"OPTIONS", "OPTIONS /v1/tool-calls HTTP/1.1\r\nX-Tavrix-Session: " + k +
                      "\r\nOrigin: http://127.0.0.1\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       405, err_body("method_not_allowed")},
      {"body at the limit", post_request("/v1/tool-calls", k, padded_call(kMaxToolCallBody)), 200, not_found_call},
      {"one byte over", post_request("/v1/tool-calls", k, padded_call(kMaxToolCallBody + 1)), 413,
       err_body("payload_too_large")},
      {"chunks at the limit", chunked_post(k, padded_call(kMaxToolCallBody)), 200, not_found_call},
      {"chunks one byte over", chunked_post(k, padded_call(kMaxToolCallBody + 1)), 413, err_body("payload_too_large")},
      {"over the limit, wrong secret", post_request("/v1/tool-calls", wrong, padded_call(kMaxToolCallBody + 1)), 401,
       err_body("unauthorized")},
      {"huge length announced", "POST /v1/tool-calls HTTP/1.1\r\nX-Tavrix-Session: " + k +
                                    "\r\nContent-Length: 99999999999\r\n\r\n",
       413, err_body("payload_too_large")},
      {"not a tool call", post_request("/v1/tool-calls", k, R"({"call_id":"c"})"), 400, err_body("invalid_request")},
  };
  std::uint64_t counted = 0;
  for (const auto& c : cases) {
    // Every case gets a fresh connection, because a refusal may close the one it was sent on.
    RawConn conn(s->port);
    ASSERT_TRUE(conn.connected()) << c.what;
    conn.send(c.request);
    // An answer to HEAD carries no body, so the reader has to be told not to expect one.
    auto a = conn.read_answer(5s, c.head);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->body, c.body) << c.what;
    EXPECT_EQ(a->content_type, kJson) << c.what;
    EXPECT_FALSE(a->access_control) << c.what;
    if (c.body == not_found_call) ++counted;
  }
  // Only the two bodies within the limit reached the relay.
  EXPECT_EQ(s->relay->active_turn()->tool_calls, counted);
  // A call for an unknown tool still counts in the turn, although the page never hears of it. The
  // malformed body answered with 400 does not count.
  EXPECT_EQ(counted, 2u);
  EXPECT_EQ(page.count(), 0u);
}

TEST_F(ProxyTest, KeepsAConnectionAliveAcrossRequests) {
  auto s = open();
  RawConn conn(s->port);
  for (int i = 0; i < 3; ++i) {
    conn.send(get_request("/v1/tools", s->secret));
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->connection, "close");
  }
  // Two requests in one write are two answers, in order.
  conn.send(get_request("/v1/tools", s->secret) + post_request("/v1/tool-calls", s->secret, "{}"));
  // The 400 for a malformed call does not end the connection, since its body was read in full. The
  // count below confirms that one connection served all five requests.
  EXPECT_EQ(conn.read_answer()->status, 200);
  EXPECT_EQ(conn.read_answer()->status, 400);
  EXPECT_EQ(s->proxy->open_connections(), 1u);
}

TEST_F(ProxyTest, ABodyLeftUnreadIsNeverTakenForTheNextRequest) {
  auto s = open();
  // A refused POST whose body is itself a request: one answer, then the end.
  RawConn conn(s->port);
  // The inner request carries the right secret, so it would earn a 200 if the host parsed the
  // unread body as a new request.
  const std::string smuggled = get_request("/v1/tools", s->secret);
  conn.send(post_request("/v1/tool-calls", "wrong", smuggled));
  auto a = conn.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->connection, "close");
  EXPECT_TRUE(conn.closed_within(3s));

  // Over the limit and sent in full: the client reads the 413, then a clean close.
  RawConn over(s->port);
  over.send(post_request("/v1/tool-calls", s->secret, padded_call(300'000)));
  auto b = over.read_answer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 413);
  EXPECT_EQ(b->connection, "close");
  bool reset = false;
  // Closing a TCP socket that still holds unread input can send a reset, and a reset may discard
  // an answer the client has not read yet. The flag tells such an end from an orderly one.
  EXPECT_TRUE(over.closed_within(3s, &reset));
  EXPECT_FALSE(reset);
}

TEST_F(ProxyTest, A413IsReadWhileTheClientIsStillSending) {
  auto s = open();
  RawConn conn(s->port);
  // The head announces 100 MiB, of which only 4 MiB are ever sent, so the host has to answer
  // without waiting for the whole body.
  conn.send("POST /v1/tool-calls HTTP/1.1\r\nX-Tavrix-Session: " + s->secret + "\r\nContent-Length: 104857600\r\n\r\n");
  // The send can block once the socket buffers fill up, so it runs beside the read.
  std::thread sender([&] { conn.send(std::string(4 << 20, 'x')); });
  auto a = conn.read_answer();
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, err_body("payload_too_large"));
}

TEST_F(ProxyTest, SlowHeadsAndIdleConnectionsAreClosed) {
  ProxyOptions o;
  o.head_timeout = 150ms;
  o.body_timeout = 150ms;
  auto s = open(o);
  RawConn slow(s->port);
  // The head stops in the middle of a header name, and the blank line that would complete it never
  // comes.
  slow.send("GET /v1/tools HTTP/1.1\r\nX-Tav");
  EXPECT_TRUE(slow.closed_within(3s));

  RawConn idle(s->port);
  idle.send(get_request("/v1/tools", s->secret));
  ASSERT_TRUE(idle.read_answer());
  // This client did nothing wrong; after a full answer the connection is simply left without a
  // next request.
  EXPECT_TRUE(idle.closed_within(3s));

  // A body that stops coming ends its connection, the relay untouched.
  s->relay->begin_turn(new_uuid_v4());
  RawConn stalled(s->port);
  // Four bytes of the announced 50 arrive. The count below stays at zero because a call reaches
  // the relay only with its complete body.
  stalled.send("POST /v1/tool-calls HTTP/1.1\r\nX-Tavrix-Session: " + s->secret + "\r\nContent-Length: 50\r\n\r\n{\"ca");
  EXPECT_TRUE(stalled.closed_within(3s));
  EXPECT_EQ(s->relay->active_turn()->tool_calls, 0u);
}

TEST_F(ProxyTest, ConnectionsOverTheCapAreClosedAtOnce) {
  ProxyOptions o;
  o.max_connections = 4;
  auto s = open(o);
  std::vector<std::unique_ptr<RawConn>> open_conns;
  for (int i = 0; i < 4; ++i) {
    open_conns.push_back(std::make_unique<RawConn>(s->port));
    open_conns.back()->send(get_request("/v1/tools", s->secret));
    // Reading each answer proves that the host has accepted the connection and counts it. Without
    // this the fifth might arrive while a place is still free.
    ASSERT_TRUE(open_conns.back()->read_answer()) << i;
  }
  RawConn extra(s->port);
  extra.send(get_request("/v1/tools", s->secret));
  EXPECT_FALSE(extra.read_answer(2s));
  // A place that frees up is taken again.
  open_conns.pop_back();
  std::optional<Answer> a;
  // The host notices the closed connection a little later, so early attempts may still be turned
  // away. Each try needs a new connection, since a refused one is already closed.
  for (int i = 0; i < 50 && !a; ++i) {
    RawConn again(s->port);
    again.send(get_request("/v1/tools", s->secret));
    a = again.read_answer(1s);
    if (!a) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(ProxyOptions{}.max_connections, 32u);
}

TEST_F(ProxyTest, AbortUnwindsCallsThatWait) {
  auto s = open();
  s->relay->begin_turn(new_uuid_v4());
  RawConn first(s->port);
  first.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"a","name":"echo","arguments":{}})"));
  // Waiting for the event ensures that "a" holds the gate before "b" is sent.
  auto ev = page.next();
  ASSERT_TRUE(ev);
  RawConn second(s->port);  // waits at the turn gate
  second.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"b","name":"echo","arguments":{}})"));
  RawConn idle(s->port);
  std::this_thread::sleep_for(50ms);
  // Only the call that reached the page has a pending entry; "b" has none while it waits at the
  // gate.
  EXPECT_EQ(pending->size(), 1u);

  s->abort();
  s->wait_stopped();
  EXPECT_TRUE(first.closed_within(2s));
  EXPECT_TRUE(second.closed_within(2s));
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_TRUE(port_refuses(s->port));
  EXPECT_EQ(pending->size(), 0u);
  // The entry went away with the abort, so an answer that comes afterwards finds nothing to
  // complete.
  EXPECT_FALSE(answer_call(*pending, *ev, true, nullptr));
  EXPECT_FALSE(page.next(100ms)) << "the call that waited at the gate reached the page";

  // The gate was released: the relay takes a call again.
  std::promise<ShimReply> reply;
  // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in the
  // coroutine's own frame, while captures would stay in the lambda object and have to outlive the
  // call.
  auto call = [](std::shared_ptr<ToolRelay> relay, std::promise<ShimReply>* out) -> rt::Task<void> {
    out->set_value(co_await relay->call_tool(R"({"call_id":"c","name":"echo","arguments":{}})"));
  };
  runtime.spawn(call(s->relay, &reply));
  auto next = page.next();
  ASSERT_TRUE(next);
  // The page has to answer before the future is read, because the coroutine sets the promise only
  // once its call completes.
  ASSERT_TRUE(answer_call(*pending, *next, true, 1));
  EXPECT_EQ(reply.get_future().get().status, 200);
}


// A client that goes away while its call waits, for the page or at the turn
// gate, ends that call then and there (not when the 30 s limit runs out):
// its pending entry goes, a late answer is stale, and the gate passes to
// the next call; a call that waited at the gate never reaches the page.
TEST_F(ProxyTest, AClientThatLeavesEndsItsCallAtOnce) {
  auto s = open();
  s->relay->begin_turn(new_uuid_v4());
  RawConn first(s->port);
  first.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"a","name":"echo","arguments":{}})"));
  auto a = page.next();
  ASSERT_TRUE(a);
  RawConn second(s->port);
  second.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"b","name":"echo","arguments":{}})"));
  RawConn third(s->port);
  third.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"c","name":"echo","arguments":{}})"));
  // All three connections must be accepted before any is closed, otherwise the counts further down
  // would mean nothing.
  ASSERT_TRUE(eventually([&] { return s->proxy->open_connections() == 3; }));
  std::this_thread::sleep_for(50ms);  // lets "c" reach the gate; the test holds either way

  third.close();  // waiting at the gate
  first.close();  // waiting for the page
  // The gate passes on at once (the page's wait for "b" is far below the 30 s).
  auto b = page.next();
  ASSERT_TRUE(b) << "the call of a client that left still holds the gate";
  EXPECT_EQ(b->at("callId"), "b");
  // The entry of "a" was removed when its client left, so this answer is refused and cannot land
  // on "b", which is now the one entry pending.
  EXPECT_FALSE(answer_call(*pending, *a, true, 1));
  EXPECT_EQ(pending->size(), 1u);
  ASSERT_TRUE(answer_call(*pending, *b, true, "for b"));
  auto answer = second.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"call_id":"b","is_error":false,"result":"for b"})");
  EXPECT_FALSE(page.next(200ms)) << "the call of a client that left reached the page";
  EXPECT_EQ(pending->size(), 0u);
  EXPECT_TRUE(eventually([&] { return s->proxy->open_connections() == 1; }));
  // "a" and "b" were counted when they got through the gate. "c" left while waiting there and adds
  // nothing.
  EXPECT_EQ(s->relay->active_turn()->tool_calls, 2u);
}

// Bytes a client sends while its call waits are no close: the call goes on.
TEST_F(ProxyTest, BytesSentWhileACallWaitsDoNotEndIt) {
  auto s = open();
  s->relay->begin_turn(new_uuid_v4());
  RawConn conn(s->port);
  conn.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"a","name":"echo","arguments":{}})"));
  auto a = page.next();
  ASSERT_TRUE(a);
  // Watching for a client that leaves must neither take these bytes for a close nor swallow them.
  // The request is answered after the call, in the order sent.
  conn.send(get_request("/v1/tools", s->secret));
  std::this_thread::sleep_for(50ms);  // lets a wrongly ended call show; passes either way when slow
  ASSERT_TRUE(answer_call(*pending, *a, true, "late enough"));
  auto first = conn.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"call_id":"a","is_error":false,"result":"late enough"})");
  auto second = conn.read_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST_F(ProxyTest, AGracefulStopLetsTheAnswerFinish) {
  auto s = open();
  s->relay->begin_turn(new_uuid_v4());
  RawConn busy(s->port);
  busy.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"a","name":"echo","arguments":{}})"));
  auto ev = page.next();
  ASSERT_TRUE(ev);
  RawConn idle(s->port);
  idle.send(get_request("/v1/tools", s->secret));
  ASSERT_TRUE(idle.read_answer());

  // stop blocks until the open call has finished, and this thread is the one that has to answer
  // it, so the stop runs on another thread.
  auto stopped = std::async(std::launch::async, [&] { return s->stop(5s); });
  // The idle connection and the listening port go at once, while the busy call is still waiting
  // for the page.
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_TRUE(port_refuses(s->port));
  ASSERT_TRUE(answer_call(*pending, *ev, true, "done"));
  auto a = busy.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"call_id":"a","is_error":false,"result":"done"})");
  // The answer is delivered in full but announces the close, so the client will not send another
  // request on this connection.
  EXPECT_EQ(a->connection, "close");
  EXPECT_TRUE(stopped.get());
}

TEST_F(ProxyTest, StopAbortsAfterTheGraceTime) {
  auto s = open();
  s->relay->begin_turn(new_uuid_v4());
  RawConn busy(s->port);
  busy.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"a","name":"echo","arguments":{}})"));
  ASSERT_TRUE(page.next());
  // Nobody answers the call, so the 100 ms run out. False reports that the stop had to cut off
  // work, where the graceful case above returns true.
  EXPECT_FALSE(s->stop(100ms));
  EXPECT_TRUE(busy.closed_within(2s));
  EXPECT_EQ(pending->size(), 0u);
}

TEST_F(ProxyTest, ManySessionsEachWithItsOwnSecret) {
  constexpr int kSessions = 6;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(open());
    sessions.back()->relay->begin_turn(new_uuid_v4());
  }
  for (int i = 0; i < kSessions; ++i) {
    for (int j = 0; j < kSessions; ++j) {
      RawConn c(sessions[i]->port);
      c.send(get_request("/v1/tools", sessions[j]->secret));
      // Of the 36 combinations only the six with the session's own secret get a 200.
      EXPECT_EQ(c.read_answer()->status, i == j ? 200u : 401u) << i << " " << j;
    }
  }
  // The page answers every call with its session id.
  std::thread page_thread([&] {
    for (int i = 0; i < kSessions; ++i) {
      auto ev = page.next();
      // Giving up when no event arrives lets the join below return instead of looping on.
      if (!ev) return;
      answer_call(*pending, *ev, true, ev->at("sessionId"));
    }
  });
  std::vector<std::future<std::optional<Answer>>> answers;
  for (int i = 0; i < kSessions; ++i) {
    // The index is captured by value because the loop changes it while the task may still be
    // starting.
    answers.push_back(std::async(std::launch::async, [&, i] {
      RawConn c(sessions[i]->port);
      c.send(post_request("/v1/tool-calls", sessions[i]->secret, R"({"call_id":"x","name":"echo","arguments":1})"));
      return c.read_answer();
    }));
  }
  for (int i = 0; i < kSessions; ++i) {
    auto a = answers[i].get();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, R"({"call_id":"x","is_error":false,"result":")" + sessions[i]->relay->session_id().to_string() +
                           R"("})");
  }
  page_thread.join();
}

TEST_F(ProxyTest, NoChildInheritsTheHostsSockets) {
  auto s = open();
  RawConn conn(s->port);
  conn.send(get_request("/v1/tools", s->secret));
  // The answer shows that the host's side of the connection is open too, so a listening and an
  // accepted socket both exist when the child starts.
  ASSERT_TRUE(conn.read_answer());
  // A child started without closing anything: only what it was given.
  TempFolder out;
  const std::string listing = (out.path() / "fds").string();
  // exec replaces the shell with ls, so /proc/self/fd lists the descriptors of that one process.
  const std::string script = "exec ls -l /proc/self/fd > " + listing;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  // With no file actions given, the child inherits every descriptor that is not marked
  // close-on-exec.
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(listing);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // ls has the listed folder open itself, which shows up as a /proc/ entry. Finding it proves that
  // the listing worked, so the missing "socket:" below means something.
  EXPECT_NE(text.find("/proc/"), std::string::npos) << text;
  EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
}

// The pointer is not owned. The tools object must stay alive until the coroutine ends, which
// block_on in the test below ensures.
rt::Task<void> stop_tools(SessionTools* tools) { co_await tools->stop(); }

TEST_F(ProxyTest, TheDriversToolSideStopsTheHostAndRemovesTheSecret) {
  auto s = open();
  // The file path and the port are read now because the proxy is moved out of the session two
  // lines below.
  const auto secret_file = s->proxy->secret_file();
  const auto port = s->port;
  RelaySessionTools tools(s->relay, std::move(*s->proxy), 100ms);
  s->proxy.reset();
  const Uuid turn = new_uuid_v4();
  tools.begin_turn(turn);
  EXPECT_EQ(s->relay->active_turn()->turn_id, turn);
  RawConn busy(port);
  busy.send(post_request("/v1/tool-calls", s->secret, R"({"call_id":"a","name":"echo","arguments":{}})"));
  ASSERT_TRUE(page.next());
  tools.end_turn();
  EXPECT_FALSE(s->relay->active_turn());
  // Ending the turn did not answer the call, so the stop meets a client that is still waiting and
  // has to close it after the 100 ms grace time.
  runtime.block_on(stop_tools(&tools));
  EXPECT_TRUE(port_refuses(port));
  EXPECT_TRUE(busy.closed_within(2s));
  EXPECT_FALSE(std::filesystem::exists(secret_file));
  EXPECT_EQ(pending->size(), 0u);
}

TEST(SecretFile, SixtyFourHexCharactersInAPrivateFile) {
  TempFolder t;
  const auto run = t.path() / "claude" / "run" / "session";
  // None of these three nested folders exists yet; writing the secret creates them.
  auto secret = write_secret_file(run, run / "secret");
  ASSERT_TRUE(secret.ok());
  std::ifstream in(run / "secret", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds exactly the returned secret, with no line break at the end.
  EXPECT_EQ(text, *secret);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((run / "secret").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone, and below the same for the folder plus the right to enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second secret differs; an existing file or a link in its place is refused.
  auto other = write_secret_file(t.path() / "b", t.path() / "b" / "secret");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *secret);
  EXPECT_FALSE(write_secret_file(run, run / "secret").ok());
  // The link points to a file that does not exist. Opening it for creation by following the link
  // would make that file, so the last check looks for the target as well.
  std::filesystem::create_symlink(t.path() / "target", t.path() / "b" / "link");
  EXPECT_FALSE(write_secret_file(t.path() / "b", t.path() / "b" / "link").ok());
  EXPECT_FALSE(std::filesystem::exists(t.path() / "target"));
}

TEST(SecretFile, AFolderThatCannotBeMadeFailsTheStart) {
  TempFolder t;
  // A regular file takes the place of a parent folder, so "file/run" cannot be created. The error
  // names the step that failed, which tells this case from a port that could not be opened.
  std::ofstream(t.path() / "file") << "x";
  rt::Runtime runtime;
  auto started = start_proxy(runtime.executor(), nullptr, t.path() / "file" / "run");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().step, ProxyStartError::Step::secret_file);
}

}  // namespace
}  // namespace tavrix::host
