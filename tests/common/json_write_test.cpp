/*
 * Checks the writing side at three levels: single strings and numbers, whole values with sorted
 * members, and text built call by call with the Writer. Tables fix the exact output by hand. Two
 * tests also send their inputs to Node and expect the same text as JSON.stringify, and they are
 * skipped where Node is not installed. Several results go back through the strict reader, so a
 * change to the format has to suit both directions.
 */
#include "tavrix/common/json.hpp"
#include "tavrix/common/utf8.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include "node_runner.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>


namespace {

namespace tj = tavrix::json;

// The result includes the surrounding quotes.
std::string escaped(std::string_view s) {
  std::string out;
  tj::append_string(out, s);
  return out;
}

// Covers doubles only; 64-bit integers have overloads of their own and are tested directly.
std::string number(double d) {
  std::string out;
  tj::append_number(out, d);
  return out;
}



TEST(JsonWrite, EscapesExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escaped(in), want) << want;
}

TEST(JsonWrite, EscapingMatchesJavaScript) {
  // Every code point below 0x100 plus a few beyond, one string per line of
  // code points; Node builds the same strings and stringifies them.
  std::vector<std::vector<char32_t>> strings;
  // One string per code point, so for the first 256 the line number in a failure message is the
  // code point itself.
  for (char32_t c = 0; c < 0x100; ++c) strings.push_back({c});
  strings.push_back({'a', 0x7F, 0x80, 0x2028, 0x2029, 0xFEFF, 0xFFFD, 0x10FFFF, 0x1F600});
  strings.push_back({'<', '/', 's', '>', '&', '\'', '`', '"', '\\', 0x1F, ' '});
  std::string input;
  for (const auto& s : strings) {
    // Sent as decimal numbers, so the input needs no escaping that could hide a mistake. Code
    // point 0 becomes "0 ", which is not empty and survives the script's filter.
    for (char32_t c : s) input += std::to_string(static_cast<unsigned>(c)) + " ";
    input += "\n";
  }
  auto out = tavrix::test::run_node(
      "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(l => l);\n"
      "for (const l of lines) {\n"
      "  const cps = l.trim().split(' ').map(Number);\n"
      "  process.stdout.write(JSON.stringify(String.fromCodePoint(...cps)) + '\\n');\n"
      "}\n",
      input);
  if (!out) GTEST_SKIP() << "node is not installed";
  auto want = tavrix::test::split_lines(*out);
  // Line breaks inside the strings come back escaped, so each string takes one output line. The
  // sizes must match before the loop may index `want`.
  ASSERT_EQ(want.size(), strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::string s;
    for (char32_t c : strings[i]) tavrix::utf8::append_code_point(s, c);
    EXPECT_EQ(escaped(s), want[i]) << "line " << i;
  }
}

TEST(JsonWrite, NumbersAsJavaScriptWritesThem) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  // The rows sit on the borders of JavaScript's format: 1e20 is written out and 1e21 gets an
  // exponent, as 0.000001 is plain and 1e-7 is not. Negative zero loses its sign, and infinities
  // and NaN become null. The literal 9007199254740993 is 2^53+1, which a double cannot hold, so it
  // ends in 2.
  for (const auto& [d, want] : cases) EXPECT_EQ(number(d), want) << want;

  // Integers must keep every digit. Sent through a double, UINT64_MAX would come out as
  // 18446744073709552000.
  std::string i;
  tj::append_number(i, std::int64_t{INT64_MIN});
  i += ' ';
  tj::append_number(i, std::uint64_t{UINT64_MAX});
  EXPECT_EQ(i, "-9223372036854775808 18446744073709551615");
}

TEST(JsonWrite, DoublesRoundTripAndMatchJavaScript) {
  std::mt19937_64 gen(12345);
  std::vector<double> ds;
  for (int i = 0; i < 2000; ++i) {
    // Random bits reach all exponents, where random numbers from a plain range would cluster.
    // Infinities and NaN are dropped because they are written as null and cannot be read back as
    // numbers.
    std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    ds.push_back(d);
  }
  // Everyday values from 0 to 99.999, then powers of ten that cross both points where the format
  // changes.
  for (int i = 0; i < 500; ++i) ds.push_back(static_cast<double>(gen() % 100000) / 1000.0);
  for (int e = -30; e <= 30; ++e) ds.push_back(std::pow(10.0, e));

  std::string input;
  for (double d : ds) {
    // Text Node reads exactly: 17 significant digits.
    char buf[40];
    // At most 24 characters, as in a sign, 17 digits, a point and "e-308". No end byte is written,
    // so r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 16);
    input.append(buf, r.ptr);
    input += '\n';
    // Written text reads back to the same double.
    const std::string w = number(d);
    auto v = tj::read_strict(w);
    ASSERT_TRUE(v.ok()) << w;
    // A whole double loses its kind in the text: 1.0 is read back as int64, and 1e19, above
    // INT64_MAX, as uint64.
    const double back = v->is_double() ? v->as_double()
                        : v->is_int64() ? static_cast<double>(v->as_int64())
                                        : static_cast<double>(v->as_uint64());
    // Negative zero is written as 0, so its sign is not expected back.
    EXPECT_EQ(back, d == 0 ? 0.0 : d) << w;
  }
  auto out = tavrix::test::run_node(
      "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(l => l);\n"
      "process.stdout.write(lines.map(l => JSON.stringify(Number(l))).join('\\n') + '\\n');\n",
      input);
  if (!out) GTEST_SKIP() << "node is not installed";
  auto want = tavrix::test::split_lines(*out);
  ASSERT_EQ(want.size(), ds.size());
  for (std::size_t i = 0; i < ds.size(); ++i) EXPECT_EQ(number(ds[i]), want[i]);
}

TEST(JsonWrite, SortedAtEveryDepthInByteOrder) {
  auto v = tj::read_strict(
      R"({"b":{"y":[{"d":1,"c":2}],"x":null},"a":[],"B":1,"\u00e9":2,"e":3,"":0,"aa":1,"a\u0000":5})");
  ASSERT_TRUE(v.ok());
  // Byte order: "" < "B" < "a" < "a\0" < "aa" < "b" < "e" < "\xC3\xA9".
  EXPECT_EQ(tj::write_sorted(*v),
            "{\"\":0,\"B\":1,\"a\":[],\"a\\u0000\":5,\"aa\":1,\"b\":{\"x\":null,\"y\":[{\"c\":2,"
            "\"d\":1}]},\"e\":3,\"\xC3\xA9\":2}");
  tj::Value empty_obj = tj::Object{};
  EXPECT_EQ(tj::write_sorted(empty_obj), "{}");
  std::string appended = "x";
  // This form appends, so the "x" already in the buffer must stay in front.
  tj::write_sorted(tj::Value(tj::Array{1, "two", nullptr, true, 2.5}), appended);
  EXPECT_EQ(appended, R"(x[1,"two",null,true,2.5])");
}

TEST(JsonWrite, DeepNestingWithoutRecursion) {
  // A writer that called itself for each level would need this many nested calls and could exhaust
  // the stack.
  constexpr std::size_t kDepth = 100000;
  // A monotonic resource: destroying the value then needs no recursion either.
  boost::json::monotonic_resource mr;
  // Does not own the resource, so `mr` has to outlive every value below; being declared first, it
  // is destroyed last.
  boost::json::storage_ptr sp(&mr);
  tj::Value arrays(boost::json::array_kind, sp);
  tj::Value objects(boost::json::object_kind, sp);
  // Starts at 1 because both values already have their innermost level. Each round wraps them once
  // more, for kDepth levels in total.
  for (std::size_t i = 1; i < kDepth; ++i) {
    tj::Array a(sp);
    // Both sides share one resource, so the move only passes the contents on. With different
    // resources it would copy the whole nested value in every round.
    a.emplace_back(std::move(arrays));
    arrays = std::move(a);
    tj::Object o(sp);
    o.emplace("k", std::move(objects));
    // Added after "k" but sorted before it, so at every second level the writer has to reorder
    // members around the deep child.
    if (i % 2 == 0) o.emplace("a", 1);
    objects = std::move(o);
  }
  const std::string a = tj::write_sorted(arrays);
  EXPECT_EQ(a, std::string(kDepth, '[') + std::string(kDepth, ']'));
  const std::string o = tj::write_sorted(objects);
  std::string want;
  // Runs from the outermost level inwards, the reverse of how the objects were built. The
  // innermost one is the empty object, which is why kDepth - 1 braces remain to be closed.
  for (std::size_t i = kDepth - 1; i >= 1; --i) want += i % 2 == 0 ? R"({"a":1,"k":)" : R"({"k":)";
  want += "{}";
  want += std::string(kDepth - 1, '}');
  EXPECT_EQ(o, want);
}

TEST(JsonWrite, WriterPlacesCommasAndKeepsOrder) {
  std::string out;
  tj::Writer w(out);
  auto args = tj::read_strict(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(args.ok());
  // Every call returns the writer, and commas depend on what came before: none after an opening
  // bracket or a key. Members stay in call order, but a whole value passed in is sorted, so `args`
  // read as z, a comes out as a, z. An empty optional still writes its key, with null.
  w.begin_object()
      .member("type", "event")
      .member("n", 3)
      .member("big", std::uint64_t{UINT64_MAX})
      .member("neg", std::int64_t{-4})
      .member("ll", -5LL)
      .member("ull", 6ULL)
      .member("short", static_cast<short>(-7))
      .member("ratio", 0.5)
      .member("ok", false)
      .member("none", std::optional<std::string>{})
      .member("some", std::optional<std::string>{"s"})
      .member("count", std::optional<std::uint64_t>{7})
      .member("nil", nullptr)
      .member("args", *args)
      .key("list")
      .begin_array()
      .number(1)
      .string("two")
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .null()
      .raw(R"({"pre":true})")
      .end_array()
      .key("tail")
      .boolean(true)
      .end_object();
  EXPECT_EQ(out,
            R"({"type":"event","n":3,"big":18446744073709551615,"neg":-4,"ll":-5,"ull":6,"short":-7,"ratio":0.5,"ok":false,)"
            R"("none":null,"some":"s","count":7,"nil":null,"args":{"a":{"b":3,"y":2},"z":1},)"
            R"("list":[1,"two",{},[],null,{"pre":true}],"tail":true})");
  // The raw piece is copied in as given, so reading the result back shows that it fits its
  // surroundings.
  EXPECT_TRUE(tj::read_strict(out).ok());

  std::string top;
  // A single value outside any container gets no comma or bracket.
  tj::Writer(top).string("a\"b");
  EXPECT_EQ(top, R"("a\"b")");
}

}  // namespace
