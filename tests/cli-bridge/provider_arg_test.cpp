/*
 * Checks that provider names are matched exactly and that a refusal quotes the offending text.
 * Both parsers get the same texts, so the optional of parse_provider and the result of
 * parse_provider_arg must agree on each one. A second table pins the escaping in the refusal
 * message.
 */
#include <gtest/gtest.h>

#include "tavrix/bridge/provider_arg.hpp"

namespace {

using namespace tavrix::bridge;

TEST(ParseProviderArg, AcceptsOnlyTheExactWireNames) {
  struct Case {
    std::string text;
    std::optional<Provider> want;
  };
  // The explicit length 7 keeps the NUL in the text; built from the bare literal it would end at
  // "claude" and be accepted.
  const Case cases[] = {
      {"claude", Provider::Claude}, {"codex", Provider::Codex}, {"Claude", std::nullopt},
      {"CLAUDE", std::nullopt},     {"codex ", std::nullopt},   {" codex", std::nullopt},
      {"", std::nullopt},           {std::string("claude\0", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_provider(c.text), c.want);
    auto r = parse_provider_arg(c.text);
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().code, "invalid_arguments");
    }
  }
}

TEST(ParseProviderArg, MessageQuotesTheTextAsALiteral) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"gemini", "unknown provider \"gemini\""},
      {"", "unknown provider \"\""},
      {"a\"b\\c", "unknown provider \"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "unknown provider \"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "unknown provider \"nul\\0x\""},
      {"\x1b[31m", "unknown provider \"\\u{1b}[31m\""},
      {"bell\x07", "unknown provider \"bell\\u{7}\""},
      {"\xc2\x85", "unknown provider \"\\u{85}\""},
      {"\xe2\x80\x8b", "unknown provider \"\\u{200b}\""},
      {"caf\xc3\xa9 \xe2\x9c\x94", "unknown provider \"caf\xc3\xa9 \xe2\x9c\x94\""},
      {"it's", "unknown provider \"it's\""},
      {"\xff", "unknown provider \"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = parse_provider_arg(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
