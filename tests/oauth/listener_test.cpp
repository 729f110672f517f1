// The sign-in listener over real loopback sockets, IPv4 and IPv6.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <future>
#include <thread>

#include "support.hpp"
#include "tavrix/oauth/commands.hpp"
#include "tavrix/oauth/listener.hpp"
#include "tavrix/oauth/page.hpp"

namespace tavrix::oauth {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::exchange;
using testing::Loopback;
using testing::Response;
using testing::token_post;
using testing::with_port;

// What the client does after its bytes.
enum class Then { wait, end_writing };

// One raw request and the answer it must get. The table test compares status and body exactly, so
// rows for the page carry the page's full text.
struct Row {
  const char* name;
  std::string request;  // "{port}" is replaced
  // Matters for requests that stop short: end_writing lets the server see the end of input, while
  // wait keeps the connection open, so a server that needs more bytes has to time out.
  Then then;
  int status;
  std::string body;  // expected text; empty means "Request rejected." for >= 400 rows unless page
};

// Stops after the Host line so that a row can add headers; the head is complete only once a row
// appends another CR LF.
const std::string kGet = "GET /oauth/google HTTP/1.1\r\nHost: localhost:{port}\r\n";
std::string big(std::size_t n, char c = 'a') { return std::string(n, c); }

// None of these rows may deliver a correct fragment, since they share one session and a delivery
// would close it. The three lf_only rows have a head that never ends, as bare line feeds don't
// count: more bytes run into the size limit (431), an end of input gives 400 and silence gives
// 408. A request cut by three bytes splits the same way into 400 and 408. The row with 256 encoded
// NULs gives a state 256 bytes longer than S, a difference that vanishes in a single byte.
std::vector<Row> rows() {
  const std::string rejected = "Request rejected.";
  return {
      {"page", kGet + "\r\n", Then::wait, 200, std::string(sign_in_page())},
      {"page_query", "GET /oauth/google?authuser=0 HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", Then::wait, 200, std::string(sign_in_page())},
      {"page_http10", "GET /oauth/google HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n", Then::wait, 200, std::string(sign_in_page())},
      {"page_with_body_ignored", kGet + "Content-Length: +12\r\n\r\n0123456789ab", Then::wait, 200, std::string(sign_in_page())},
      {"page_host_capitals", "GET /oauth/google HTTP/1.1\r\nHost: LOCALHOST:{port}\r\n\r\n", Then::wait, 200, std::string(sign_in_page())},
      {"page_host_v6", "GET /oauth/google HTTP/1.1\r\nHost: [::1]:{port}\r\n\r\n", Then::wait, 200, std::string(sign_in_page())},
      {"trailing_slash", "GET /oauth/google/ HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", Then::wait, 404, "Not found."},
      {"root", "GET / HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", Then::wait, 404, "Not found."},
      {"head_page", "HEAD /oauth/google HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", Then::wait, 405, "Method not allowed."},
      {"get_token", "GET /oauth/google/token HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", Then::wait, 405, "Method not allowed."},
      {"host_without_port", "GET /oauth/google HTTP/1.1\r\nHost: localhost\r\n\r\n", Then::wait, 403, "Forbidden."},
      {"no_host", "GET /oauth/google HTTP/1.1\r\n\r\n", Then::wait, 403, "Forbidden."},
      {"two_hosts", kGet + "Host: localhost:{port}\r\n\r\n", Then::wait, 403, "Forbidden."},
      {"origin_other_form", token_post("state=S&id_token=T", "Origin: http://127.0.0.1:{port}\r\n"), Then::wait, 403, "Forbidden."},
      {"two_origins", token_post("state=S&id_token=T", "Origin: http://localhost:{port}\r\nOrigin: http://localhost:{port}\r\n"), Then::wait, 403, "Forbidden."},
      {"fourth_piece", "GET /oauth/google HTTP/1.1 x\r\nHost: localhost:{port}\r\n\r\n", Then::wait, 400, rejected},
      {"http2", "GET /oauth/google HTTP/2\r\nHost: localhost:{port}\r\n\r\n", Then::wait, 400, rejected},
      {"folded_header", kGet + " folded: x\r\n\r\n", Then::wait, 400, rejected},
      {"head_not_utf8", kGet + "X-A: \xC3\x28\r\n\r\n", Then::wait, 400, rejected},
      {"transfer_encoding", token_post("", "Transfer-Encoding: chunked\r\n"), Then::wait, 400, rejected},
      {"length_twice", kGet + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", Then::wait, 400, rejected},
      {"length_not_a_number", kGet + "Content-Length: 1e3\r\n\r\n", Then::wait, 400, rejected},
      // Answered before the body is sent, and read by the client despite the
      // unread request behind it.
      {"length_over_limit", kGet + "Content-Length: 16385\r\nBroken\r\n\r\n", Then::wait, 413, rejected},
      {"length_over_limit_body_sent", kGet + "Content-Length: 20000\r\n\r\n" + big(20000), Then::wait, 413, rejected},
      {"malformed_before_over_limit", kGet + "Broken\r\nContent-Length: 16385\r\n\r\n", Then::wait, 400, rejected},
      {"head_too_large", kGet + "X-A: " + big(9000) + "\r\n\r\n", Then::wait, 431, rejected},
      {"lf_only_then_more", "GET /oauth/google HTTP/1.1\nHost: localhost:{port}\n\n" + big(9000, '\n'), Then::wait, 431, rejected},
      {"lf_only_then_close", "GET /oauth/google HTTP/1.1\nHost: localhost:{port}\n\n", Then::end_writing, 400, rejected},
      {"lf_only_then_silence", "GET /oauth/google HTTP/1.1\nHost: localhost:{port}\n\n", Then::wait, 408, rejected},
      {"head_cut_short", "GET /oauth/google HTTP/1.1\r\nHost: local", Then::end_writing, 400, rejected},
      {"nothing_sent", "", Then::end_writing, 400, rejected},
      {"body_cut_short", token_post("state=S&id_token=T").substr(0, token_post("state=S&id_token=T").size() - 3), Then::end_writing, 400, rejected},
      {"body_silence", token_post("state=S&id_token=T").substr(0, token_post("state=S&id_token=T").size() - 3), Then::wait, 408, rejected},
      {"fragment_state_twice", token_post("state=S&state=S&id_token=T"), Then::wait, 400, "Invalid fragment."},
      {"fragment_empty", token_post(""), Then::wait, 400, "Invalid fragment."},
      {"fragment_no_token", token_post("state=S"), Then::wait, 400, "Invalid fragment."},
      {"fragment_not_utf8", token_post("state=S&id_token=\xFF"), Then::wait, 400, "Invalid fragment."},
      {"state_mismatch", token_post("state=X&id_token=T"), Then::wait, 400, "State mismatch."},
      {"state_with_nul_padding", token_post("state=S" + [] { std::string s; for (int i = 0; i < 256; ++i) s += "%00"; return s; }() + "&id_token=T"), Then::wait, 400, "State mismatch."},
      {"state_prefix", token_post("state=SS&id_token=T"), Then::wait, 400, "State mismatch."},
  };
}

// Starts a real listener for state S before each test, and runs each test once per address family.
class ListenerTable : public ::testing::TestWithParam<Loopback> {
 protected:
  void SetUp() override {
    auto r = desktop_oauth_listen(st, "S");
    ASSERT_TRUE(r.ok()) << r.error();
    port = r->as_object().at("port").to_number<std::uint16_t>();
    // Copies the shared pointer out of the slot, so the test can query the session and cancel it
    // later without going through the slot.
    session = *st.slot.lock();
    // Checked last, because TearDown also runs after a skip and needs the session to cancel it.
    if (GetParam() == Loopback::v6 && !Client(Loopback::v6, port).connected()) GTEST_SKIP() << "no IPv6 loopback";
  }
  void TearDown() override {
    // Still null if SetUp stopped at its failed assertion.
    if (session) cancel_oauth_session(*session);
  }

  OauthState st{testing::test_config(2)};
  std::uint16_t port = 0;
  std::shared_ptr<OauthSession> session;
};

// Each row runs in its own thread, so the silent rows wait out their time-outs side by side and
// not one after another. Answers are then collected in table order, and the session is checked
// only at the end: no refused request, a wrong state included, may close it.
TEST_P(ListenerTable, EveryRowGetsItsAnswerAndTheSessionStaysOpen) {
  const auto table = rows();
  // Rows run at once, each on its own connection, as a browser's would.
  std::vector<std::future<Response>> answers;
  for (const auto& row : table) {
    answers.push_back(std::async(std::launch::async, [&, row] {
      return exchange(GetParam(), port, with_port(row.request, port), row.then == Then::end_writing);
    }));
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    const Response r = answers[i].get();
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    // Closed, not reset, also with request bytes left unread.
    EXPECT_FALSE(r.reset) << row.name;
    const std::string type = row.status == 200 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
    EXPECT_NE(r.head.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << row.name;
    // Compares the announced length with the bytes that arrived, so a body cut off on the way
    // fails here.
    EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos) << row.name;
  }
  EXPECT_FALSE(is_oauth_session_closed(*session));
}

// Works on the raw bytes, so header order and the absence of further headers count too. The read
// can run to the end of input because the server closes the connection after its answer.
TEST_P(ListenerTable, PageAnswerHeadExactly) {
  const auto raw = [&] {
    Client c(GetParam(), port);
    c.send(with_port(kGet + "\r\n", port));
    return c.read_all();
  }();
  const std::string page(sign_in_page());
  EXPECT_EQ(raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) +
                "\r\nConnection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                "style-src 'unsafe-inline'; connect-src 'self'\r\n\r\n" +
                page);
}

struct Delivery {
  const char* name;
  std::string body;
  std::string origin;  // header line or ""
  OauthOutcome outcome;
};

void PrintTo(const Delivery& c, std::ostream* os) { *os << c.name; }

class Deliveries : public ::testing::TestWithParam<Delivery> {};

// Follows an outcome from socket to waiter: the wait runs on another thread, a POST delivers the
// fragment, and the wait returns what was delivered.
TEST_P(Deliveries, ReachTheWaiterAndCloseTheSession) {
  const auto& d = GetParam();
  OauthState st(testing::test_config(2));
  auto l = desktop_oauth_listen(st, "S");
  ASSERT_TRUE(l.ok());
  const auto port = l->as_object().at("port").to_number<std::uint16_t>();
  const std::string id(l->as_object().at("session").as_string());
  auto waiter = std::async(std::launch::async, [&] { return desktop_oauth_wait(st, id, 30); });

  // A wrong state first: refused, and the session stays open for the right one.
  EXPECT_EQ(exchange(Loopback::v4, port, with_port(token_post("state=s&id_token=T"), port)).status, 400);
  const std::string req = token_post(d.body, d.origin);
  const auto r = exchange(Loopback::v4, port, with_port(req, port));
  // A sign-in error is answered 204 as well: the status says that the fragment was delivered, not
  // that the sign-in worked.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  const auto answer = waiter.get();
  if (const auto* result = std::get_if<OauthResult>(&d.outcome)) {
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(boost::json::serialize(*answer),
              boost::json::serialize(to_json(*result)));
  } else {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), std::get<OauthError>(d.outcome).text);
  }
  // Checked after the waiter has returned; by then the slot must hold no session.
  EXPECT_FALSE(*st.slot.lock());
}

// In hash_cuts_the_body the second state and the error stand after the hash and are dropped; if
// they counted, the doubled state alone would get the fragment refused.
INSTANTIATE_TEST_SUITE_P(
    Oauth, Deliveries,
    ::testing::Values(
        Delivery{"token", "state=S&id_token=eyJhbGciOi.J9-_x&authuser=0", "", OauthResult{"eyJhbGciOi.J9-_x", "S"}},
        Delivery{"token_with_origin", "state=S&id_token=T", "Origin: http://localhost:{port}\r\n", OauthResult{"T", "S"}},
        Delivery{"extra_parameter", "state=S&id_token=T&unknown=1", "", OauthResult{"T", "S"}},
        Delivery{"hash_cuts_the_body", "state=S&id_token=T#state=X&error=y", "", OauthResult{"T", "S"}},
        Delivery{"access_denied", "state=S&error=access_denied&id_token=T", "", OauthError{"access_denied"}},
        Delivery{"empty_error", "state=S&error=", "", OauthError{"oauth_error:"}},
        Delivery{"other_error", "error=consent_required&state=S", "", OauthError{"oauth_error:consent_required"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Oauth, ListenerTable, ::testing::Values(Loopback::v4, Loopback::v6),
                         [](const auto& info) { return info.param == Loopback::v4 ? "ipv4" : "ipv6"; });

TEST(OauthListener, TwoCorrectFragmentsAtOnceExactlyOneWins) {
  // Binding a temporary socket tells whether IPv6 works here; if not, both clients use IPv4 and
  // the race is still tested.
  const bool v6 = testing::Occupied(Loopback::v6, {0}).bound();  // the machine has ::1
  auto cfg = testing::test_config(2);
  // The half-sent requests must outlast the wait for both to be accepted; with a short time-out
  // one could end as 408 instead.
  cfg.io_timeout = std::chrono::seconds(10);
  OauthState st(cfg);
  auto l = desktop_oauth_listen(st, "S");
  ASSERT_TRUE(l.ok());
  const auto port = l->as_object().at("port").to_number<std::uint16_t>();
  const std::string request = with_port(token_post("state=S&id_token=T"), port);
  // Both connections are accepted and hold all but the last byte before
  // either finishes, so both handlers reach delivery together. Every
  // accepted connection holds a reference to the session until its handler
  // ends: the count shows when the accept loop has taken both.
  const auto session = *st.slot.lock();
  // Read before either client connects and after the local copy exists, so that copy is already in
  // the count and a rise of 2 stands for the two connections.
  const long idle = session.use_count();
  Client a(Loopback::v4, port);
  Client b(v6 ? Loopback::v6 : Loopback::v4, port);
  a.send(request.substr(0, request.size() - 1));
  b.send(request.substr(0, request.size() - 1));
  // Both taken by the accept loop: a connection left in the backlog would be
  // reset once the session closes, not answered 410.
  while (session.use_count() != idle + 2) std::this_thread::sleep_for(1ms);
  a.send(request.substr(request.size() - 1));
  b.send(request.substr(request.size() - 1));
  const auto ra = testing::parse_response(a.read_all());
  const auto rb = testing::parse_response(b.read_all());
  // Either connection may win, so the pair of statuses is checked by its smaller and its larger
  // value.
  EXPECT_EQ(std::min(ra.status, rb.status), 204);
  EXPECT_EQ(std::max(ra.status, rb.status), 410);
  EXPECT_EQ((ra.status == 410 ? ra : rb).body, "Session closed.");
  // The token was delivered before anyone waited for it; it is kept, so a wait with 0 still gets
  // it.
  EXPECT_TRUE(desktop_oauth_wait(st, std::string(l->as_object().at("session").as_string()), 0).ok());
}

// The plus signs turn the three lambdas into plain function pointers; as closures they would have
// three different types and couldn't share one list.
TEST(OauthListener, FragmentForAClosedSessionIsGone) {
  // A handler still running when its session closes answers 410; driven on a
  // socket pair so the accept loop (which stops at the close) plays no part.
  for (const auto close : {+[](OauthSession& s) { cancel_oauth_session(s); },
                           +[](OauthSession& s) { close_oauth_session(s); },
                           +[](OauthSession& s) { (void)deliver_oauth_result(s, OauthError{"access_denied"}); }}) {
    // Built directly, with no listener or slot, and closed before the handler starts. The request
    // carries the correct state S, so the 410 comes from the closed session and not from a
    // mismatch.
    auto session = std::make_shared<OauthSession>("id", "S", 47915);
    close(*session);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // fds[0] now belongs to the Socket inside the connection, so the test closes only fds[1]. The
    // read loop below finishes once the handler's end is closed.
    std::thread server(serve_oauth_connection,
                       OauthConnection{net::Socket(fds[0]), session, 47915, timing_of(testing::test_config(0))});
    const std::string request = with_port(token_post("state=S&id_token=T"), 47915);
    ASSERT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string raw;
    char buf[1024];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    server.join();
    ::close(fds[1]);
    const auto r = testing::parse_response(raw);
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, "Session closed.");
  }
}

// Tests both sides of each limit, the last allowed size and one byte more. These are page
// requests, so the session stays open from row to row.
TEST(OauthListener, HeadAndBodyLimitsAreInclusive) {
  OauthState st(testing::test_config(1));
  auto l = desktop_oauth_listen(st, "S");
  ASSERT_TRUE(l.ok());
  const auto port = l->as_object().at("port").to_number<std::uint16_t>();
  // A head of `size` bytes, its closing blank line included.
  const auto head_of = [&](std::size_t size) {
    std::string h = with_port(kGet, port) + "X-Pad: ";
    // The 4 is the closing CR LF CR LF. With a five-digit port h has 58 bytes here, so a size of
    // 100 takes 38 pad bytes: 58 + 38 + 4 = 100. A size below h.size() + 4 would wrap around to a
    // huge count.
    h.append(size - h.size() - 4, 'p');
    return h + "\r\n\r\n";
  };
  const auto page_body = [&](std::size_t length) {
    // The page ignores the body, yet the announced length is still held to the limit.
    return with_port(kGet, port) + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + big(length);
  };
  const struct {
    const char* name;
    std::string request;
    int status;
  } table[] = {
      {"head_at_limit", head_of(kMaxHeadBytes), 200},
      {"head_one_over", head_of(kMaxHeadBytes + 1), 431},
      {"body_at_limit", page_body(kMaxBodyBytes), 200},
      {"body_one_over", page_body(kMaxBodyBytes + 1), 413},
  };
  for (const auto& row : table) {
    EXPECT_EQ(exchange(Loopback::v4, port, row.request).status, row.status) << row.name;
  }
  cancel_oauth_session(**st.slot.lock());
}

TEST(OauthListener, WriteToAClosedPeerReportsTheErrorWithoutSignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Takes over fds[0], so only the peer's end is closed by hand.
  net::Socket ours(fds[0]);
  ::close(fds[1]);
  // A SIGPIPE here would end the test program.
  const auto r = write_oauth_response(ours, 400, "text/plain; charset=utf-8", "Request rejected.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), net::IoError::failed);
}

// The time-out has to start afresh with each read; one limit on the whole request would end this
// one early.
TEST(OauthListener, SlowSenderWithinTheTimeoutIsServed) {
  OauthState st(testing::test_config(1));
  auto l = desktop_oauth_listen(st, "S");
  ASSERT_TRUE(l.ok());
  const auto port = l->as_object().at("port").to_number<std::uint16_t>();
  const std::string request = with_port(kGet + "\r\n", port);
  Client c(Loopback::v4, port);
  // Each piece comes well within the per-read time-out; together they take
  // longer than one time-out.
  for (std::size_t at = 0; at < request.size(); at += 6) {
    c.send(request.substr(at, 6));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(testing::parse_response(c.read_all()).status, 200);
  cancel_oauth_session(**st.slot.lock());
}

}  // namespace
}  // namespace tavrix::oauth
