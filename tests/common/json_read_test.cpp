/*
 * Feeds fixed texts to the strict and the lenient reader and checks which error each gives or what
 * value comes out. Many accepted values are compared through write_sorted, whose fixed member
 * order lets the expected text be written by hand. The strict reader must refuse what the lenient
 * one repairs: a leading byte-order mark, repeated members, bad UTF-8 and lone surrogate escapes.
 * Broken syntax, trailing data and too much depth fail in both. Number kinds, depth limits and
 * long strings are checked apart from the main table.
 */
#include "tavrix/common/json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using tavrix::json::ReadError;
using tavrix::json::read_lenient;
using tavrix::json::read_strict;
using tavrix::json::write_sorted;

// One row of the table, run through both readers. The last field is compared only if the lenient
// reader accepts the text, so refused rows leave it empty.
struct ReadCase {
  std::string text;
  std::optional<ReadError> strict;   // nullopt: accepted
  std::optional<ReadError> lenient;  // nullopt: accepted
  std::string lenient_out;           // sorted text of the lenient result
};

// Gives exactly `depth` levels, the innermost being an empty array: 2 makes [[]].
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The same for objects, with a scalar at the core that adds no level: 2 makes {"k":{"k":0}}.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "0";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonRead, StrictAndLenientTable) {
  const std::string bom = "\xEF\xBB\xBF";
  // The rows also fix finer rules. The default limit lets 127 levels pass and refuses 128. Of
  // repeated members the last value wins. A cut-off sequence such as E2 82 becomes one replacement
  // character, while ED A0 80, an encoded surrogate, becomes three, since none of its bytes can
  // begin or continue a valid sequence there. The text with a zero byte is built with an explicit
  // length, because a plain C string would end before it.
  const ReadCase cases[] = {
      {R"({"b":1,"a":[true,false,null]})", {}, {}, R"({"a":[true,false,null],"b":1})"},
      {" \t\r\n[1]\r\n ", {}, {}, "[1]"},
      {"[1] x", ReadError::trailing_data, ReadError::trailing_data, ""},
      {"[1][2]", ReadError::trailing_data, ReadError::trailing_data, ""},
      {"{} {}", ReadError::trailing_data, ReadError::trailing_data, ""},
      {"1 2", ReadError::trailing_data, ReadError::trailing_data, ""},
      // Form feed and NBSP are not JSON white space.
      {"[1]\f", ReadError::trailing_data, ReadError::trailing_data, ""},
      {"[1]\xC2\xA0", ReadError::trailing_data, ReadError::trailing_data, ""},
      {std::string("[1]\0", 4), ReadError::trailing_data, ReadError::trailing_data, ""},
      {bom + "{}", ReadError::byte_order_mark, {}, "{}"},
      {"", ReadError::syntax, ReadError::syntax, ""},
      {"   ", ReadError::syntax, ReadError::syntax, ""},
      {"[1,]", ReadError::syntax, ReadError::syntax, ""},
      {"{'a':1}", ReadError::syntax, ReadError::syntax, ""},
      {"[1 /* c */]", ReadError::syntax, ReadError::syntax, ""},
      {"[NaN]", ReadError::syntax, ReadError::syntax, ""},
      {"[01]", ReadError::syntax, ReadError::syntax, ""},
      {"\"a\nb\"", ReadError::syntax, ReadError::syntax, ""},
      {"{\"a\":1", ReadError::syntax, ReadError::syntax, ""},
      {nested(127), {}, {}, nested(127)},
      {nested(128), ReadError::too_deep, ReadError::too_deep, ""},
      {nested_objects(127), {}, {}, nested_objects(127)},
      {nested_objects(128), ReadError::too_deep, ReadError::too_deep, ""},
      {R"({"a":1,"a":2})", ReadError::duplicate_member, {}, R"({"a":2})"},
      {R"({"a":1,"b":2,"a":3})", ReadError::duplicate_member, {}, R"({"a":3,"b":2})"},
      // The same name written with an escape is the same member.
      {R"({"a":1,"\u0061":2})", ReadError::duplicate_member, {}, R"({"a":2})"},
      {R"({"x":{"y":[{"c":1,"d":0,"c":{"z":1}}]}})", ReadError::duplicate_member, {},
       R"({"x":{"y":[{"c":{"z":1},"d":0}]}})"},
      // The dropped value holds objects itself, or equals the kept one.
      {R"({"a":{"x":{}},"a":2})", ReadError::duplicate_member, {}, R"({"a":2})"},
      {R"({"a":1,"a":{"x":1}})", ReadError::duplicate_member, {}, R"({"a":{"x":1}})"},
      {R"([{"a":{}},{"b":{},"b":{}}])", ReadError::duplicate_member, {}, R"([{"a":{}},{"b":{}}])"},
      {R"({"a":[{"x":1,"y":2}],"a":[{"x":1,"y":2}]})", ReadError::duplicate_member, {},
       R"({"a":[{"x":1,"y":2}]})"},
      {R"([[{"k":[{"k":{"k":1}}],"j":0,"k":null}]])", ReadError::duplicate_member, {},
       R"([[{"j":0,"k":null}]])"},
      // The same name in different objects is fine.
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", {}, {},
       R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"},
      {"\"\xFF\"", ReadError::invalid_utf8, {}, "\"\xEF\xBF\xBD\""},
      {"{\"k\xC0\":1}", ReadError::invalid_utf8, {}, "{\"k\xEF\xBF\xBD\":1}"},
      {"[\"ok\",\"\xED\xA0\x80\"]", ReadError::invalid_utf8, {},
       "[\"ok\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"\"\xE2\x82\"", ReadError::invalid_utf8, {}, "\"\xEF\xBF\xBD\""},
      // Bad UTF-8 beside other faults: a fault of the JSON itself comes first,
      // a duplicate after.
      {"[\"\xFF\"", ReadError::syntax, ReadError::syntax, ""},
      {"\"\xFF\" x", ReadError::trailing_data, ReadError::trailing_data, ""},
      {"{\"a\":\"\xFF\",\"a\":1}", ReadError::invalid_utf8, {}, R"({"a":1})"},
      {nested(128) + "\xFF", ReadError::too_deep, ReadError::too_deep, ""},
      // Lone surrogate escapes: refused strictly, replaced leniently; pairs
      // and escaped backslashes before a 'u' are left alone.
      {R"(["\ud83d"])", ReadError::syntax, {}, "[\"\xEF\xBF\xBD\"]"},
      {R"("a\udc00\ud800b")", ReadError::syntax, {}, "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\""},
      {R"("\ud83d\ude00")", {}, {}, "\"\xF0\x9F\x98\x80\""},
      {R"("\\ud800")", {}, {}, R"("\\ud800")"},
      {"[\"\\ud800\xFF\"]", ReadError::syntax, {}, "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", {}, {}, "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes, as the nested texts would swamp the message.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto s = read_strict(c.text);
    if (c.strict) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), *c.strict);
    } else {
      ASSERT_TRUE(s.ok()) << tavrix::json::to_text(s.error());
    }
    // Declared ahead of the loop so that it outlives the values built in it.
    boost::json::monotonic_resource arena;
    // The lenient reader runs twice, with default memory and with the arena, and both runs must
    // agree. The depth is spelled out only to reach the third argument.
    for (auto l : {read_lenient(c.text), read_lenient(c.text, tavrix::json::kMaxDepth, &arena)}) {
      if (c.lenient) {
        ASSERT_FALSE(l.ok());
        EXPECT_EQ(l.error(), *c.lenient);
      } else {
        ASSERT_TRUE(l.ok()) << tavrix::json::to_text(l.error());
        EXPECT_EQ(write_sorted(*l), c.lenient_out);
      }
    }
  }
}

// Repeats one member at the far end of an object with 300 others, 149 members after its first use,
// so a check limited to neighbours or to small objects would miss it.
TEST(JsonRead, DuplicatesInLargeObjects) {
  std::string text = "{";
  std::string want = "{";
  for (int i = 0; i < 300; ++i) {
    char key[8];
    // Three padded digits make byte order equal to number order, so `want` can be built in the
    // same loop and still match the sorted output. "m299" and its end byte take five of the eight
    // bytes.
    std::snprintf(key, sizeof key, "m%03d", i);
    text += "\"" + std::string(key) + "\":" + std::to_string(i) + ",";
    want += "\"" + std::string(key) + "\":" + (i == 150 ? std::string("\"last\"") : std::to_string(i)) + ",";
  }
  // Turns the last comma into the closing brace. `text` keeps its comma, since another member
  // follows.
  want.back() = '}';
  // The control: without the repeat the same object is accepted, so the refusal below is due to
  // m150 alone.
  EXPECT_TRUE(read_strict(text.substr(0, text.size() - 1) + "}").ok());
  text += "\"m150\":\"last\"}";
  auto s = read_strict(text);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ReadError::duplicate_member);
  auto l = read_lenient(text);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(write_sorted(*l), want);
}

// The limit is inclusive: with 3, three levels pass and four fail. It can also be raised, as the
// 200 levels taken here are refused under the default.
TEST(JsonRead, DepthLimitIsAnOption) {
  EXPECT_TRUE(read_strict(nested(3), {.max_depth = 3}).ok());
  auto r = read_strict(nested(4), {.max_depth = 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ReadError::too_deep);
  EXPECT_TRUE(read_lenient(nested(200), 200).ok());
  EXPECT_FALSE(read_lenient(nested(201), 200).ok());
}

// The kind follows from how a number is written and how large it is. Integers that fit become
// int64, larger ones up to UINT64_MAX become uint64, and anything beyond, or with a fraction or
// exponent, becomes a double. The as_ calls do not convert between kinds, so each line checks kind
// and value together.
TEST(JsonRead, NumbersKeepTheirKind) {
  auto r = read_strict(
      R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615,)"
      R"(18446744073709551616,1.5,1e2,-0.0,0.1,2.2250738585072014e-308,5e-324])");
  ASSERT_TRUE(r.ok());
  const auto& a = r->as_array();
  EXPECT_EQ(a[0].as_int64(), 0);
  EXPECT_EQ(a[1].as_int64(), -1);
  EXPECT_EQ(a[2].as_int64(), INT64_MAX);
  EXPECT_EQ(a[3].as_int64(), INT64_MIN);
  EXPECT_EQ(a[4].as_uint64(), UINT64_MAX);
  // This is 2^64, one more than UINT64_MAX, and a double holds it exactly.
  EXPECT_EQ(a[5].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[6].as_double(), 1.5);
  // A whole number, but the exponent makes it a double.
  EXPECT_EQ(a[7].as_double(), 100.0);
  EXPECT_TRUE(a[8].is_double());
  // Correctly rounded, so that written numbers read back to the same double.
  EXPECT_EQ(a[9].as_double(), 0.1);
  // The smallest normal double, followed by the smallest subnormal one; a parser that flushed or
  // rounded carelessly would lose them.
  EXPECT_EQ(a[10].as_double(), 2.2250738585072014e-308);
  EXPECT_EQ(a[11].as_double(), 5e-324);
}

TEST(JsonRead, ErrorsHaveFixedTexts) {
  // The errors are listed by hand, so a new one is covered only once it is added here.
  for (auto e : {ReadError::syntax, ReadError::trailing_data, ReadError::byte_order_mark,
                 ReadError::too_deep, ReadError::duplicate_member, ReadError::invalid_utf8}) {
    EXPECT_FALSE(tavrix::json::to_text(e).empty());
  }
}

TEST(JsonRead, LongStringsAndKeysSurviveIntact) {
  // Long enough that the parser hands strings over in parts.
  std::string text = "{\"" + std::string(70000, 'k') + "\":\"" + std::string(60000, 'v') +
                     "\\n\\u00e9\\\"" + std::string(60000, 'w') + "\"}";
  auto r = read_strict(text);
  ASSERT_TRUE(r.ok());
  const auto& o = r->as_object();
  ASSERT_EQ(o.size(), 1u);
  // A key that arrived in parts must be joined before it is stored; keeping only the last part
  // would show up as a shorter key.
  EXPECT_EQ(o.begin()->key().size(), 70000u);
  const auto& v = o.begin()->value().as_string();
  EXPECT_EQ(std::string(v.data(), v.size()),
            std::string(60000, 'v') + "\n\xC3\xA9\"" + std::string(60000, 'w'));
  EXPECT_EQ(write_sorted(*r), text.substr(0, text.find("\\u00e9")) + "\xC3\xA9" +
                                   text.substr(text.find("\\u00e9") + 6));
}

}  // namespace
