/*
 * Checks the steps an HTTP request passes on its way through the sign-in server: find_head_end
 * locates the blank line, parse_request_head turns the text before it into a ParsedHead, and
 * route_request judges that head against the server's port. Both judgements yield either a value
 * or an error with a status and a short text. The table tests share one convention, status 0 for
 * acceptance, and the routing rows fill their heads by hand, so they don't depend on the parser.
 * The last tests pin the exact bytes of a response and its reason phrases.
 */
#include "tavrix/oauth/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrix::oauth {
namespace {

struct HeadCase {
  const char* name;
  std::string head;  // without the final CR LF CR LF
  int status;        // 0: accepted
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadTable : public ::testing::TestWithParam<HeadCase> {};

// A refusal carries the same text whatever its cause, so only the status tells 400 from 413.
TEST_P(HeadTable, Verdict) {
  const auto& c = GetParam();
  auto r = parse_request_head(c.head);
  if (c.status == 0) {
    ASSERT_TRUE(r.ok()) << r.error().status;
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text, "Request rejected.");
  }
}

// There is no line end after Host: the head is passed without its closing blank line, so a row
// that adds a header starts it with CR LF. Port 1 does no harm because the parser is given no port
// to compare it with.
const std::string kLine = "GET /oauth/google HTTP/1.1\r\nHost: localhost:1";

// The first bad line decides: length 16385 followed by a broken line gives 413, the reverse order
// gives 400. A length must fit 64 bits before it is compared with the limit, so
// 18446744073709551615 is 413 and one more is 400. One leading plus is allowed. White space in the
// request line may come in runs, the no-break space C2 A0 included, but must leave exactly three
// pieces.
INSTANTIATE_TEST_SUITE_P(
    Oauth, HeadTable,
    ::testing::Values(
        HeadCase{"plain", kLine, 0},
        HeadCase{"http10", "GET / HTTP/1.0", 0},
        HeadCase{"runs_of_white_space", "GET \t /x  \xC2\xA0 HTTP/1.1", 0},
        HeadCase{"fourth_piece", "GET / HTTP/1.1 extra", 400},
        HeadCase{"two_pieces", "GET /", 400},
        HeadCase{"empty", "", 400},
        HeadCase{"http2", "GET / HTTP/2.0", 400},
        HeadCase{"lower_version", "GET / http/1.1", 400},
        HeadCase{"not_utf8", "GET /\xFF HTTP/1.1", 400},
        HeadCase{"no_colon", kLine + "\r\nBroken", 400},
        HeadCase{"empty_name", kLine + "\r\n: x", 400},
        HeadCase{"folded_line", kLine + "\r\n continued", 400},
        HeadCase{"underscore_name", kLine + "\r\nX_Y: 1", 400},
        HeadCase{"space_before_colon", kLine + "\r\nHost : x", 400},
        HeadCase{"bare_lf_inside", "GET / HTTP/1.1\nHost: x", 400},
        HeadCase{"length_plus", kLine + "\r\nContent-Length: +12", 0},
        HeadCase{"length_limit", kLine + "\r\nContent-Length: 16384", 0},
        HeadCase{"length_over_limit", kLine + "\r\nContent-Length: 16385", 413},
        HeadCase{"length_over_then_malformed", kLine + "\r\nContent-Length: 16385\r\nBroken", 413},
        HeadCase{"malformed_then_length_over", kLine + "\r\nBroken\r\nContent-Length: 16385", 400},
        HeadCase{"length_twice_same", kLine + "\r\nContent-Length: 1\r\ncontent-length: 1", 400},
        HeadCase{"length_plus_alone", kLine + "\r\nContent-Length: +", 400},
        HeadCase{"length_double_plus", kLine + "\r\nContent-Length: ++1", 400},
        HeadCase{"length_minus", kLine + "\r\nContent-Length: -1", 400},
        HeadCase{"length_empty", kLine + "\r\nContent-Length:", 400},
        HeadCase{"length_hex", kLine + "\r\nContent-Length: 0x10", 400},
        HeadCase{"length_inner_space", kLine + "\r\nContent-Length: 1 2", 400},
        HeadCase{"length_overflow", kLine + "\r\nContent-Length: 18446744073709551616", 400},
        HeadCase{"length_max_u64", kLine + "\r\nContent-Length: 18446744073709551615", 413},
        HeadCase{"transfer_encoding", kLine + "\r\nTransfer-Encoding: chunked", 400},
        HeadCase{"transfer_encoding_empty", kLine + "\r\nTransfer-Encoding:", 400},
        HeadCase{"transfer_encoding_with_length", kLine + "\r\nContent-Length: 3\r\nTransfer-Encoding: x", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// Values are trimmed of Unicode white space too, here the em space E2 80 83. Headers that share a
// name stay separate entries, which lets routing notice a second Host or Origin.
TEST(OauthHead, KeepsHeadersLowerCasedTrimmedInOrder) {
  auto r = parse_request_head(
      "POST /oauth/google/token?x HTTP/1.1\r\nHOST:  localhost:7 \t\r\nX-A: 1\r\nx-a:\xE2\x80\x83two\xE2\x80\x83\r\n"
      "Content-Length: +012");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/oauth/google/token?x");
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->content_length, 12u);
  const std::vector<std::pair<std::string, std::string>> want{
      {"host", "localhost:7"}, {"x-a", "1"}, {"x-a", "two"}, {"content-length", "+012"}};
  // The stored value keeps the sender's spelling, +012, while content_length holds the parsed 12.
  EXPECT_EQ(r->headers, want);
}

TEST(OauthHead, FindsTheFirstBlankLine) {
  // The offset is where the closing CR LF CR LF begins, which is also the head's length without
  // it: GET / HTTP/1.1 has 14 characters. The later blank line belongs to the body and must not be
  // chosen.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 14u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\n\n"), std::nullopt);
}

struct RouteCase {
  const char* name;
  std::string method;
  std::string target;
  // Names are given in lower case, the form parse_request_head produces, since no parser runs
  // before routing here.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // 0: routed
  std::string text;
  std::string canonical;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, Verdict) {
  const auto& c = GetParam();
  ParsedHead head;
  head.method = c.method;
  head.target = c.target;
  head.version = "HTTP/1.1";
  head.headers = c.headers;
  // 47915 plays the listener's own port; a Host that names another one, such as 47916, must be
  // refused.
  auto r = route_request(head, 47915);
  if (c.status == 0) {
    ASSERT_TRUE(r.ok()) << r.error().status;
    // The canonical host is the accepted Host in lower case, and it is the form an Origin has to
    // match.
    EXPECT_EQ(r->canonical_host, c.canonical);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text, c.text);
  }
}

using H = std::vector<std::pair<std::string, std::string>>;
const H kHost{{"host", "localhost:47915"}};

INSTANTIATE_TEST_SUITE_P(
    Oauth, RouteTable,
    ::testing::Values(
        RouteCase{"page", "GET", "/oauth/google", kHost, 0, "", "localhost:47915"},
        RouteCase{"page_query", "GET", "/oauth/google?a=b#c", kHost, 0, "", "localhost:47915"},
        RouteCase{"page_slash", "GET", "/oauth/google/", kHost, 404, "Not found.", ""},
        RouteCase{"other_path", "GET", "/", kHost, 404, "Not found.", ""},
        RouteCase{"absolute_target", "GET", "http://localhost:47915/oauth/google", kHost, 404, "Not found.", ""},
        RouteCase{"path_case", "GET", "/OAuth/google", kHost, 404, "Not found.", ""},
        RouteCase{"head_page", "HEAD", "/oauth/google", kHost, 405, "Method not allowed.", ""},
        RouteCase{"lower_get", "get", "/oauth/google", kHost, 405, "Method not allowed.", ""},
        RouteCase{"post_page", "POST", "/oauth/google", kHost, 405, "Method not allowed.", ""},
        RouteCase{"get_token", "GET", "/oauth/google/token", kHost, 405, "Method not allowed.", ""},
        RouteCase{"wrong_method_before_host", "PUT", "/oauth/google", {}, 405, "Method not allowed.", ""},
        RouteCase{"no_host", "GET", "/oauth/google", {}, 403, "Forbidden.", ""},
        RouteCase{"two_hosts", "GET", "/oauth/google", {{"host", "localhost:47915"}, {"host", "localhost:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"host_capitals", "GET", "/oauth/google", {{"host", "LocalHost:47915"}}, 0, "", "localhost:47915"},
        RouteCase{"host_v4", "GET", "/oauth/google", {{"host", "127.0.0.1:47915"}}, 0, "", "127.0.0.1:47915"},
        RouteCase{"host_v6", "GET", "/oauth/google", {{"host", "[::1]:47915"}}, 0, "", "[::1]:47915"},
        RouteCase{"host_no_port", "GET", "/oauth/google", {{"host", "localhost"}}, 403, "Forbidden.", ""},
        RouteCase{"host_other_port", "GET", "/oauth/google", {{"host", "localhost:47916"}}, 403, "Forbidden.", ""},
        RouteCase{"host_leading_zero", "GET", "/oauth/google", {{"host", "localhost:047915"}}, 403, "Forbidden.", ""},
        RouteCase{"host_v6_long", "GET", "/oauth/google", {{"host", "[0:0::1]:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"host_trailing_dot", "GET", "/oauth/google", {{"host", "localhost.:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"host_other", "GET", "/oauth/google", {{"host", "example.com:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"page_ignores_origin", "GET", "/oauth/google", {{"host", "localhost:47915"}, {"origin", "http://evil"}}, 0, "", "localhost:47915"},
        RouteCase{"token_no_origin", "POST", "/oauth/google/token", kHost, 0, "", "localhost:47915"},
        RouteCase{"token_origin", "POST", "/oauth/google/token", {{"host", "LOCALHOST:47915"}, {"origin", "http://localhost:47915"}}, 0, "", "localhost:47915"},
        RouteCase{"token_origin_capitals", "POST", "/oauth/google/token", {{"host", "LOCALHOST:47915"}, {"origin", "http://LOCALHOST:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"token_origin_other_host_form", "POST", "/oauth/google/token", {{"host", "localhost:47915"}, {"origin", "http://127.0.0.1:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"token_origin_v4", "POST", "/oauth/google/token", {{"host", "127.0.0.1:47915"}, {"origin", "http://127.0.0.1:47915"}}, 0, "", "127.0.0.1:47915"},
        RouteCase{"token_origin_localhost_for_v4_host", "POST", "/oauth/google/token", {{"host", "127.0.0.1:47915"}, {"origin", "http://localhost:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"token_origin_v6", "POST", "/oauth/google/token", {{"host", "[::1]:47915"}, {"origin", "http://[::1]:47915"}}, 0, "", "[::1]:47915"},
        RouteCase{"token_origin_https", "POST", "/oauth/google/token", {{"host", "localhost:47915"}, {"origin", "https://localhost:47915"}}, 403, "Forbidden.", ""},
        RouteCase{"token_origin_null", "POST", "/oauth/google/token", {{"host", "localhost:47915"}, {"origin", "null"}}, 403, "Forbidden.", ""},
        RouteCase{"token_two_origins", "POST", "/oauth/google/token", {{"host", "localhost:47915"}, {"origin", "http://localhost:47915"}, {"origin", "http://localhost:47915"}}, 403, "Forbidden.", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Content-Length comes from the body, 3 bytes here, and the caller's extra headers follow the
// fixed ones in the order given.
TEST(OauthResponse, WritesHeadInOrder) {
  EXPECT_EQ(format_oauth_response(200, "text/html; charset=utf-8", "<p>",
                                  {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n\r\n<p>");
  // An empty body still gets Content-Length: 0, also with 204, and without extra headers the blank
  // line follows Connection directly.
  EXPECT_EQ(format_oauth_response(204, "text/plain; charset=utf-8", ""),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// A status outside the known list falls back to Error, as 201 does although it is a success code.
TEST(OauthResponse, ReasonPhrases) {
  const std::vector<std::pair<int, std::string_view>> table{
      {200, "OK"},          {204, "No Content"},         {400, "Bad Request"},
      {403, "Forbidden"},   {404, "Not Found"},          {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {410, "Gone"},           {413, "Payload Too Large"},
      {431, "Request Header Fields Too Large"}, {500, "Error"}, {201, "Error"}};
  for (const auto& [status, reason] : table) EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(status)), reason) << status;
}

}  // namespace
}  // namespace tavrix::oauth
