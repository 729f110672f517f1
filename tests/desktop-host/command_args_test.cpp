// The argument checks of cli_send, in their order, with the limit counted in
// scalar values on the untrimmed text.

#include <gtest/gtest.h>

#include "tavrix/host/command_args.hpp"

namespace tavrix::host {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

enum class Want { ok, empty, too_long, context_too_long };

Want verdict(std::string_view text, std::string_view context) {
  auto r = check_send_args(text, context);
  if (r) return Want::ok;
  if (std::holds_alternative<host_error::EmptyMessage>(r.error())) return Want::empty;
  if (std::holds_alternative<host_error::MessageTooLong>(r.error())) return Want::too_long;
  if (std::holds_alternative<host_error::ContextTooLong>(r.error())) return Want::context_too_long;
  ADD_FAILURE() << "another error";
  return Want::ok;
}

TEST(SendArgs, TheChecksComeInTheirOrder) {
  const std::string at_limit = repeat("a", kMaxMessageChars);
  const std::string over = repeat("a", kMaxMessageChars + 1);
  struct Case {
    const char* name;
    std::string text;
    std::string context;
    Want want;
  } cases[] = {
      {"a word", "hello", "", Want::ok},
      {"a word between blanks is kept whole", "  hi \n", "", Want::ok},
      {"empty", "", "", Want::empty},
      {"blanks, tabs and line ends", " \t\r\n\v\f ", "", Want::empty},
      {"ideographic spaces", "\u3000\u3000", "", Want::empty},
      {"every kind of white space", "\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "",
       Want::empty},
      {"a zero-width space is no white space", "\u200b", "", Want::ok},
      {"a blank context passes", "x", " \n ", Want::ok},
      {"exactly the limit", at_limit, "", Want::ok},
      {"one over the limit", over, "", Want::too_long},
      {"the limit in three-byte characters", repeat("\u20ac", kMaxMessageChars), "", Want::ok},
      {"over the limit in three-byte characters", repeat("\u20ac", kMaxMessageChars + 1), "", Want::too_long},
      {"the limit in four-byte characters", repeat("\U0001F600", kMaxMessageChars), "", Want::ok},
      {"blanks count: a word and the limit's worth of blanks", "x" + repeat(" ", kMaxMessageChars), "",
       Want::too_long},
      {"context at the limit", "x", at_limit, Want::ok},
      {"context over the limit", "x", over, Want::context_too_long},
      {"empty text before an over-long context", "", over, Want::empty},
      {"an over-long text before an over-long context", over, over, Want::too_long},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text, c.context), c.want) << c.name;
}

TEST(SendArgs, TheLengthRuleCountsScalarValuesNotBytes) {
  // 100,001 two-byte characters: 200,002 bytes, under the limit in characters.
  EXPECT_FALSE(over_char_limit(repeat("\u00e9", 100001)));
  // 200,001 characters of mixed widths.
  EXPECT_TRUE(over_char_limit(repeat("a\u00e9\u20ac\U0001F600", 50000) + "a"));
  EXPECT_FALSE(over_char_limit(repeat("a\u00e9\u20ac\U0001F600", 50000)));
}

TEST(SessionAnswers, IdsInTheirLowerCaseForm) {
  const Uuid id = *parse_uuid("0123ABCD-4567-4890-ABCD-EF0123456789");
  EXPECT_EQ(turn_answer(id), R"({"turnId":"0123abcd-4567-4890-abcd-ef0123456789"})");
  EXPECT_EQ(session_answer(id), R"({"sessionId":"0123abcd-4567-4890-abcd-ef0123456789"})");
  EXPECT_FALSE(purge_history_arg(std::nullopt));
  EXPECT_FALSE(purge_history_arg(false));
  EXPECT_TRUE(purge_history_arg(true));
}

}  // namespace
}  // namespace tavrix::host
