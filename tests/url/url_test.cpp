// The accessors the conformance data does not show (scheme, query and
// fragment without their marks, the port as a number, the null-versus-empty
// distinctions) and inputs that only a byte-string API can be given.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tavrix/url/form_urlencoded.hpp"
#include "tavrix/url/url.hpp"

namespace tavrix::url {
namespace {

// Parses literal strings and compares the resulting accessors, href or origin with fixed
// expectations; input that must be refused is checked through ok() being false. A parameterized
// table covers the components, and separate tests cover relative references, origins, raw bytes,
// port limits and the form decoding of a query. The tests share no state, so their order does not
// matter.
TEST(Url, FailureIsAValue) {
  auto r = parse("not a url");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), "invalid URL");
}

struct Components {
  const char* input;
  const char* scheme;
  bool special;
  bool has_host;
  int port;  // -1: none
  bool has_query;
  const char* query;
  bool has_fragment;
  const char* fragment;
  bool opaque;
};

// Names the case by its input (the default would print the struct's bytes).
void PrintTo(const Components& c, std::ostream* os) { *os << c.input; }

class UrlComponents : public ::testing::TestWithParam<Components> {};

TEST_P(UrlComponents, AsParsed) {
  const Components& c = GetParam();
  auto r = parse(c.input);
  ASSERT_TRUE(r.ok()) << c.input;
  const Url& u = *r;
  EXPECT_EQ(u.scheme(), c.scheme);
  EXPECT_EQ(u.protocol(), std::string(c.scheme) + ":");
  EXPECT_EQ(u.is_special(), c.special);
  EXPECT_EQ(u.has_host(), c.has_host);
  // A scheme's default port is dropped: https with :443 expects none, while ws with :443 keeps it
  // and foo, having no default, keeps :80. Port 0 is a real value, so only a negative number can
  // mark none.
  if (c.port < 0) {
    EXPECT_FALSE(u.port_number().has_value());
  } else {
    ASSERT_TRUE(u.port_number().has_value());
    EXPECT_EQ(*u.port_number(), c.port);
    EXPECT_EQ(u.port(), std::to_string(c.port));
  }
  EXPECT_EQ(u.has_query(), c.has_query);
  EXPECT_EQ(u.query(), c.query);
  EXPECT_EQ(u.search(), std::string(c.query).empty() ? "" : "?" + std::string(c.query));
  EXPECT_EQ(u.has_fragment(), c.has_fragment);
  EXPECT_EQ(u.fragment(), c.fragment);
  EXPECT_EQ(u.hash(), std::string(c.fragment).empty() ? "" : "#" + std::string(c.fragment));
  EXPECT_EQ(u.has_opaque_path(), c.opaque);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlComponents,
    ::testing::Values(
        Components{"https://example.com/", "https", true, true, -1, false, "", false, "", false},
        Components{"https://example.com:443/", "https", true, true, -1, false, "", false, "", false},
        Components{"https://example.com:8443/", "https", true, true, 8443, false, "", false, "", false},
        Components{"http://h:0/", "http", true, true, 0, false, "", false, "", false},
        Components{"ws://h:443/", "ws", true, true, 443, false, "", false, "", false},
        Components{"foo://h:80/", "foo", false, true, 80, false, "", false, "", false},
        Components{"https://h/?", "https", true, true, -1, true, "", false, "", false},
        Components{"https://h/#", "https", true, true, -1, false, "", true, "", false},
        Components{"https://h/?a=b#c", "https", true, true, -1, true, "a=b", true, "c", false},
        Components{"https://h/?#?", "https", true, true, -1, true, "", true, "?", false},
        Components{"mailto:x@example.com", "mailto", false, false, -1, false, "", false, "", true},
        Components{"data:,x?y#z", "data", false, false, -1, true, "y", true, "z", true},
        Components{"foo:/a", "foo", false, false, -1, false, "", false, "", false},
        Components{"foo://", "foo", false, true, -1, false, "", false, "", false},
        Components{"file:///tmp/x", "file", true, true, -1, false, "", false, "", false},
        Components{"FILE://LOCALHOST/x", "file", true, true, -1, false, "", false, "", false}));

TEST(Url, RelativeAgainstAParsedBase) {
  auto page = parse("https://app.example.com/chat/42?tab=1#top");
  ASSERT_TRUE(page.ok());
  struct Case {
    const char* input;
    const char* href;
  } cases[] = {
      {"https://docs.example.com/x", "https://docs.example.com/x"},
      {"/settings", "https://app.example.com/settings"},
      {"../help", "https://app.example.com/help"},
      {"?tab=2", "https://app.example.com/chat/42?tab=2"},
      {"#bottom", "https://app.example.com/chat/42?tab=1#bottom"},
      {"", "https://app.example.com/chat/42?tab=1"},
      {"//evil.example/", "https://evil.example/"},
      {"\\\\evil.example\\", "https://evil.example/"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  };
  for (const auto& c : cases) {
    // The base is passed by address, so page must stay alive through the loop. An empty reference
    // keeps the base's path and query but drops "#top"; "../help" removes "42", then "chat",
    // leaving "/help". Backslashes act as slashes because the base's scheme is special.
    auto r = parse(c.input, &*page);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(r->href(), c.href) << c.input;
  }
  auto opaque = parse("about:blank");
  ASSERT_TRUE(opaque.ok());
  // An opaque path gives a relative path nothing to resolve against, so "x" fails, whereas a lone
  // fragment can still be attached.
  EXPECT_FALSE(parse("x", &*opaque).ok());
  EXPECT_EQ(parse("#x", &*opaque)->href(), "about:blank#x");
}

TEST(Url, OriginOfTheSchemesInUse) {
  struct Case {
    const char* input;
    const char* origin;
  } cases[] = {
      {"https://Example.COM:443/a", "https://example.com"},
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://user:pw@127.0.0.1/", "http://127.0.0.1"},
      {"file:///etc/passwd", "null"},
      {"about:blank", "null"},
      {"blob:https://example.com/uuid", "https://example.com"},
      {"tauri://localhost/", "null"},
  };
  for (const auto& c : cases) {
    // Userinfo, path and a default port are left out of an origin. Schemes without a host-based
    // origin give the text "null", and blob takes the origin of the URL inside its path.
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(r->origin(), c.origin) << c.input;
  }
}

TEST(Url, ByteInputsAJavaScriptStringCannotHold) {
  // Invalid UTF-8 is read as U+FFFD before anything else, also when a tab
  // splits a sequence that would otherwise join up.
  EXPECT_EQ(parse("https://h/\xff")->href(), "https://h/%EF%BF%BD");
  // Removing the tab first would join C3 and BC into one valid character. Decoding first makes
  // each byte its own U+FFFD, hence two escaped replacements.
  EXPECT_EQ(parse("https://h/\xc3\t\xbc")->href(), "https://h/%EF%BF%BD%EF%BF%BD");
  // E2 82 is the start of a three-byte sequence cut short, and the pair yields a single
  // replacement.
  EXPECT_EQ(parse("https://h/?\xe2\x82")->href(), "https://h/?%EF%BF%BD");
  EXPECT_FALSE(parse("https://\xff/").ok());
  // An embedded NUL is an ordinary C0 control.
  EXPECT_EQ(parse(std::string_view("https://h/a\0b", 13))->href(), "https://h/a%00b");
  // The explicit length carries the text past the NUL, where a plain literal would end. A path
  // escapes the NUL as %00, but a host may not contain it.
  EXPECT_FALSE(parse(std::string_view("https://a\0b/", 12)).ok());
  // Absurdly long input fails instead of overflowing the offsets.
  EXPECT_FALSE(parse("https://h/" + std::string(std::size_t{1} << 24, 'a')).ok());
  // The two sizes bracket the length limit without fixing it: 2^20 letters must pass, 2^24 must
  // not.
  EXPECT_TRUE(parse("https://h/" + std::string(std::size_t{1} << 20, 'a')).ok());
}

TEST(Url, PortBoundsAndOverlongDigits) {
  EXPECT_EQ(parse("http://h:65535/")->port_number(), 65535);
  EXPECT_FALSE(parse("http://h:65536/").ok());
  EXPECT_FALSE(parse("http://h:99999999999999999999999/").ok());
  // Leading zeros add length but no value: the digits mean 80, the http default, so the port
  // vanishes from href.
  EXPECT_EQ(parse("http://h:0000000000000000000000080/")->href(), "http://h/");
}

TEST(Url, FormQueryOfACallbackLikeTheSignInListener) {
  // The listener parses "http://localhost/?" + posted text, then reads the query.
  auto r = parse(std::string("http://localhost/?") + "id_token=a.b+c%2Bd&state=%E2%9C%93&x#error=no");
  ASSERT_TRUE(r.ok());
  // The query stops at "#", so "error=no" is no pair. "+" decodes to a space and "%2B" to a plus,
  // turning "a.b+c%2Bd" into "a.b c+d"; "x" without "=" gets an empty value.
  const auto pairs = parse_form_urlencoded(r->query());
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"id_token", "a.b c+d"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"state", "\u2713"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(r->fragment(), "error=no");
}

}  // namespace
}  // namespace tavrix::url
