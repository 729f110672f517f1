// The scan of a login's output for its sign-in URL and device code.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/login.hpp"

namespace {

using namespace tavrix::bridge;

// A colour sequence goes up to its final letter, and a title or link sequence up to BEL or ESC
// with a backslash. Any other ESC takes one whole character with it, even a two-byte one. A
// sequence cut off by the end of the text takes the rest along.
TEST(StripAnsi, Table) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x1bBb"
  // would be read as a single escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"\x1b[1;34mblue\x1b[0m text", "blue text"},
      {"\x1b]8;;https://x\x07link\x1b]8;;\x07", "link"},
      {"\x1b]0;title\x1b\\after", "after"},
      {"a\x1b" "Bb", "ab"},
      {"a\x1b\xc3\xa9" "b", "ab"},
      {"cut\x1b[12", "cut"},
      {"cut\x1b]no end", "cut"},
      {"end\x1b", "end"},
      {"osc\x1b]x\x1b", "osc"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_ansi(c.in), c.out);
  }
}

// No URL means no prompt at all, even if a code is there; a URL without a code is still a prompt.
// An https address is preferred wherever it stands, and http is used only when no https candidate
// holds up.
TEST(FindLoginPrompt, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<LoginPrompt> want;
  };
  const Case cases[] = {
      {"coloured URL with a period and a code in parentheses",
       "Open \x1b[4mhttps://example.com/device\x1b[0m. Then enter (ABCD-1234)\n",
       LoginPrompt{"https://example.com/device", "ABCD-1234"}},
      {"code before the URL counts", "code: WXYZ-98765 at https://example.com/d\n",
       LoginPrompt{"https://example.com/d", "WXYZ-98765"}},
      {"trailing punctuation run", "see <https://example.com/a?b=c>\";'),.", LoginPrompt{"https://example.com/a?b=c", std::nullopt}},
      {"not codes", "abcd-1234 AB-1234 ABCDEF-123 ABC-DEF-GHI https://example.com/x",
       LoginPrompt{"https://example.com/x", std::nullopt}},
      {"digits on both sides are a code", "https://example.com/x 2024-1234", LoginPrompt{"https://example.com/x", "2024-1234"}},
      {"http and later https in one word", "xhttp://a.example/https://b.example/path",
       LoginPrompt{"https://b.example/path", std::nullopt}},
      {"https word wins over an earlier http word",
       "Starting local login server on http://localhost:1455.\nvisit https://auth.example.com/oauth/authorize?x=1\n",
       LoginPrompt{"https://auth.example.com/oauth/authorize?x=1", std::nullopt}},
      {"http only when no https word", "go to http://localhost:1455/cb now", LoginPrompt{"http://localhost:1455/cb", std::nullopt}},
      {"https:// with only a parenthesis is no URL", "(https://)", std::nullopt},
      {"a too-short https candidate falls back to http", "https:// http://host.example", LoginPrompt{"http://host.example", std::nullopt}},
      {"nothing", "Paste code here if prompted > ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_login_prompt(c.text), c.want);
  }
}

TEST(FindLoginPrompt, RealLoginOutputs) {
  const std::string claude = bridge_test::read_file(bridge_test::real_fixtures() + "/claude-auth-login.txt");
  const std::string codex = bridge_test::read_file(bridge_test::real_fixtures() + "/codex-login.txt");
  auto c = find_login_prompt(claude);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "https://claude.ai/oauth/authorize?REDACTED");
  EXPECT_EQ(c->code, std::nullopt);
  // Searches only from the stderr marker on. If the recording had no such marker, substr would
  // throw and the test would fail there.
  auto x = find_login_prompt(codex.substr(codex.find("--- stderr")));
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->url.starts_with("https://auth.openai.com/oauth/authorize?response_type=code")) << x->url;
  EXPECT_EQ(x->code, std::nullopt);
}

// The scanner must not depend on how the output is cut up. The whole-text search serves as the
// reference, so this test checks that the two agree, while the table above fixes what the right
// answers are.
TEST(LoginScanner, ChunkByChunkEqualsTheWholeText) {
  const std::string texts[] = {
      "Open \x1b[4mhttps://example.com/device\x1b[0m. Then enter (ABCD-1234)\n",
      "Starting local login server on http://localhost:1455.\n\nhttps://auth.example.com/a?b=1\n",
      "only http://localhost:1455/x here\nand WXYZ-1234 later\n",
      "abc\x1b[\n1mhttps://joined.example/p\n",            // a CSI that swallows the line feed
      "\x1b]0;title\nstill title\x07https://after.example/osc\n",
      "https:// too short\nhttp://x.example/fallback",  // last word without a line feed
      "\xff\xfe https://lossy.example/\xc3\n",
      "nothing at all\n",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const auto whole = find_login_prompt(t);
    // Steps of one byte split every escape sequence, address and multi-byte character; three and
    // seven put the cuts in other places.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      LoginScanner s;
      for (std::size_t i = 0; i < t.size(); i += step) s.feed(std::string_view(t).substr(i, step));
      // The prompt is asked for without any closing call after the last chunk, so a final word
      // with no line feed behind it has to count already.
      EXPECT_EQ(s.prompt(), whole) << "chunks of " << step;
    }
  }
}

// Clients see these exact bytes: the members stand in alphabetical order, so "code" comes before
// "kind" but "url" after "loginId". The id is written in lower case although it was parsed from
// upper case.
TEST(LoginPayloads, SortedMembers) {
  const auto id = *tavrix::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(login_url_payload(id, "https://x.example/a"),
            "{\"kind\":\"url\",\"loginId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"url\":\"https://x.example/a\"}");
  EXPECT_EQ(login_code_payload(id, "ABCD-1234"),
            "{\"code\":\"ABCD-1234\",\"kind\":\"code\",\"loginId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}");
  EXPECT_EQ(login_done_payload(id), "{\"kind\":\"done\",\"loginId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}");
  EXPECT_EQ(login_error_payload(id, "login_timeout"),
            "{\"kind\":\"error\",\"loginId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"message\":\"login_timeout\"}");
}

}  // namespace
