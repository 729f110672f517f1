// Outside lines are untrusted: broken UTF-8, deep nesting and huge lines give
// a defined answer and never crash either parser.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "event_texts.hpp"
#include "tavrix/bridge/claude_parser.hpp"
#include "tavrix/bridge/codex_parser.hpp"
#include "tavrix/bridge/lockdown.hpp"

namespace tavrix::bridge {
namespace {

using testing::texts_of;

// Feeds both parsers damaged or extreme lines and checks the resulting events. Bad UTF-8 inside a
// string turns into U+FFFD, whose three bytes are held here; broken JSON and too deep nesting give
// no events; very large lines keep their full text. The Claude parser takes a line alone, while
// the Codex parser also takes a CodexParserState, which some tests carry from one line to the
// next.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(HostileInput, InvalidUtf8IsReplacedBeforeParsing) {
  // The literal is split after \xff because the hex escape would otherwise swallow the b. The lone
  // \xC3 and the cut-off pair \xE2\x82 each give one replacement, not one per byte.
  const std::string claude = "{\"type\":\"assistant\",\"message\":{\"content\":\"a\xff" "b\xC3(\xE2\x82\"}}";
  const auto events = parse_claude_line(claude);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Text>(events[0]).text, "a" + kReplacement + "b" + kReplacement + "(" + kReplacement);

  CodexParserState st;
  const std::string codex = "{\"type\":\"thread.started\",\"thread_id\":\"\xED\xA0\x80x\"}";
  const auto ev = parse_codex_line(st, codex);
  ASSERT_EQ(ev.size(), 1u);
  // These three bytes would encode a surrogate, which UTF-8 forbids, so each byte is replaced by
  // itself.
  EXPECT_EQ(std::get<event::Session>(ev[0]).id, kReplacement + kReplacement + kReplacement + "x");

  // Broken bytes outside a string are not JSON.
  EXPECT_TRUE(parse_claude_line("\xff{\"type\":\"result\"}").empty());
  EXPECT_TRUE(parse_codex_line(st, "{\"type\":\"turn.completed\"}\xC3").empty());
}

TEST(HostileInput, EscapedLoneSurrogatesStillGiveValidText) {
  // The text put in place of the lone surrogates is left open; the result must only be JSON that a
  // strict reader accepts.
  const auto events = parse_claude_line(R"({"type":"assistant","message":{"content":"x\ud800y\udc00"}})");
  ASSERT_EQ(events.size(), 1u);
  const std::string json = to_json(events[0]);
  EXPECT_NO_THROW((void)boost::json::parse(json));
}

// Depth counts the outer object as level 1; the tool input sits at level 5.
std::string claude_tool_line(std::size_t input_depth) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"mcp__tavrix__s","input":)" +
         std::string(input_depth, '[') + std::string(input_depth, ']') + "}]}}";
}

TEST(HostileInput, NestingIsBoundedAt127Levels) {
  // Four levels enclose the input, so 123 brackets reach level 127. One more reaches 128 and drops
  // the whole event, not just its input.
  const auto at_limit = parse_claude_line(claude_tool_line(123));
  ASSERT_EQ(at_limit.size(), 1u);
  EXPECT_EQ(std::get<event::ToolUse>(at_limit[0]).input, std::string(123, '[') + std::string(123, ']'));
  EXPECT_TRUE(parse_claude_line(claude_tool_line(124)).empty());

  CodexParserState st;
  const std::string codex_prefix = R"({"type":"item.started","item":{"id":"i","type":"mcp_tool_call","server":"tavrix","arguments":)";
  // Only two objects enclose the arguments here, so the same limit falls between 125 and 126
  // brackets.
  EXPECT_EQ(parse_codex_line(st, codex_prefix + std::string(125, '[') + std::string(125, ']') + "}}").size(), 1u);
  EXPECT_TRUE(parse_codex_line(st, codex_prefix + std::string(126, '[') + std::string(126, ']') + "}}").empty());
}

TEST(HostileInput, VeryDeepAndUnclosedNestingGivesNothing) {
  CodexParserState st;
  // The first two lines never close and the third is balanced; a parser that recursed without a
  // limit could run out of stack on them.
  for (const std::string& line : {std::string(1'000'000, '['), std::string(500'000, '{'),
                                  "{\"type\":\"x\",\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}"}) {
    EXPECT_TRUE(parse_claude_line(line).empty());
    EXPECT_TRUE(parse_codex_line(st, line).empty());
  }
}

TEST(HostileInput, HugeLinesAreHandledWhole) {
  const std::string big(8 * 1024 * 1024, 'x');
  const auto events = parse_claude_line(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":")" + big +
      R"("}]}]}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::ToolResult>(events[0]).output.size(), big.size());

  CodexParserState st;
  std::string many = R"({"type":"item.completed","item":{"id":"i","type":"mcp_tool_call","server":"tavrix","result":{"content":[)";
  for (int i = 0; i < 100'000; ++i) many += R"({"type":"text","text":"a"},)";
  many += R"({"type":"text","text":"z"}]}}})";
  const auto ev = parse_codex_line(st, many);
  ASSERT_EQ(ev.size(), 2u);
  // The 100,001 one-letter texts are joined by a one-character separator: 100,001 + 100,000 =
  // 200,001.
  EXPECT_EQ(std::get<event::ToolResult>(ev[1]).output.size(), 100'001u * 2 - 1);
}

TEST(HostileInput, ControlAndNulCharactersSurviveTheRoundTrip) {
  const auto events = parse_claude_line(R"({"type":"assistant","message":{"content":"a\u0000b\u001fc\"d"}})");
  ASSERT_EQ(events.size(), 1u);
  // The length 7 keeps the text after the NUL, and the split after \x1f stops the c from being
  // read as a hex digit.
  EXPECT_EQ(std::get<event::Text>(events[0]).text, std::string("a\0b\x1f" "c\"d", 7));
  EXPECT_EQ(to_json(events[0]), R"({"type":"text","data":{"text":"a\u0000b\u001fc\"d","kind":"final"}})");
}

}  // namespace
}  // namespace tavrix::bridge
