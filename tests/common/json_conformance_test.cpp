// The strict reader against Node's JSON.parse on syntax edge cases, and
// round trips of generated and mangled texts.
#include "tavrix/common/json.hpp"

#include <gtest/gtest.h>

#include "node_runner.hpp"
#include "tavrix/common/utf8.hpp"
#include "utf8_sequences.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>


namespace {

namespace tj = tavrix::json;


TEST(JsonConformance, AcceptsWhatJsonParseAccepts) {
  // Cases where the two readers differ on purpose (duplicates, depth, the
  // byte-order mark, lone surrogates, bad UTF-8) are tested elsewhere.
  const std::vector<std::string> texts = {
      "1", "-1", "-", "1.", ".5", "1.5e", "1e+", "1e+5", "1E5", "1e-0", "01", "-01", "0.0", "-0",
      "0x10", "+1", "- 1", "1_000", "Infinity", "-Infinity", "NaN", "1e999", "-1e999",
      "123456789012345678901234567890e-30", "true", "tru", "TRUE", "false", "null", "nul",
      "\"\\x41\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\u00e9\"", "\"\\/\"", "\"\\a\"", "\"\\'\"",
      "\"\t\"", "\"\x7f\"", "\"\\u0000\"", "\"\\uD83D\\uDE00\"", "[", "]", "[1,2", "[1,,2]", "[,1]",
      "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "{,}", "{}", "[]", " [ ] ", "\"unterminated",
      "\"a\"\"b\"", "[1]]", "{\"a\":1}}", "\xC2\xA0[]", "\x0b[]", "\f[]", "[1\n]", "[\r\n1\t]",
      "/*c*/1", "1 //c", "{\"a\" : 1 , \"b\" :[ true ,false]}", "{1:2}", "{\"a\":1 \"b\":2}",
      "[1 2]", "\"\\\"", "\"\\\\\"", "'a'", "[true false]", "", " ",
  };
  // Each text travels as a JSON string on a line of its own. That keeps inner line breaks, as in
  // "[1\n]", from splitting a case, and turns the empty text into two quotes, which the script's
  // filter for empty lines lets through. The script then parses twice: the inner parse restores
  // the text, the outer one gives the verdict.
  std::string input;
  for (const auto& t : texts) {
    tj::append_string(input, t);
    input += '\n';
  }
  auto out = tavrix::test::run_node(
      "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(l => l);\n"
      "for (const l of lines) {\n"
      "  let ok = true;\n"
      "  try { JSON.parse(JSON.parse(l)); } catch (e) { ok = false; }\n"
      "  process.stdout.write((ok ? 'ok' : 'err') + '\\n');\n"
      "}\n",
      input);
  if (!out) GTEST_SKIP() << "node is not installed";
  std::istringstream is(*out);
  for (const auto& t : texts) {
    std::string verdict;
    // Verdicts come back in the order of the texts, so one missing line would shift all later
    // ones; the test stops at once.
    ASSERT_TRUE(std::getline(is, verdict));
    // Only acceptance is compared, not the value. JSON.parse takes 1e999, for example, so both
    // readers must take it too.
    EXPECT_EQ(tj::read_strict(t).ok(), verdict == "ok") << testing::PrintToString(t);
    EXPECT_EQ(tj::read_lenient(t).ok(), verdict == "ok") << testing::PrintToString(t);
  }
}

TEST(JsonConformance, OnePassUtf8ChecksAgreeWithTheDecoder) {
  // The readers leave the UTF-8 check to the parser's own scan, and the
  // writer checks while it escapes, eight bytes at a time where it can: each
  // must judge every sequence as the full decoder does, at every offset.
  for (const std::string& seq : tavrix::test::utf8_edge_sequences()) {
    SCOPED_TRACE(testing::PrintToString(seq));
    const std::string lossy = tavrix::utf8::to_lossy(seq);
    const std::string text = "[\"" + seq + "\"]";
    auto strict = tj::read_strict(text);
    // A sequence that the lossy conversion leaves unchanged is valid UTF-8, so to_lossy serves as
    // the judge for both readers and the writer.
    if (lossy == seq) {
      ASSERT_TRUE(strict.ok());
      EXPECT_EQ(tj::write_sorted(*strict), text);
    } else {
      ASSERT_FALSE(strict.ok());
      EXPECT_EQ(strict.error(), tj::ReadError::invalid_utf8);
    }
    auto lenient = tj::read_lenient(text);
    ASSERT_TRUE(lenient.ok());
    EXPECT_EQ(tj::write_sorted(*lenient), "[\"" + lossy + "\"]");
    // Nine paddings in a row start the sequence at every position within an eight-byte block, and
    // let it straddle the border of two. The tab before it and the quote and backslash after it
    // check that escaping still works on both sides.
    for (std::size_t pad = 0; pad < 9; ++pad) {
      const std::string before(pad, 'a');
      std::string written;
      tj::append_string(written, "\t" + before + seq + "\"x\\");
      ASSERT_EQ(written, "\"\\t" + before + lossy + "\\\"x\\\\\"");
    }
  }
}

// A random value of bounded size: every kind, keys that collide rarely.
tj::Value random_value(std::mt19937& gen, int depth) {
  // From depth 5 on only the six scalar kinds are drawn, which ends the recursion. Arrays and
  // objects, with up to four entries each, occur at depths 0 to 4.
  const int kind = static_cast<int>(gen() % (depth > 4 ? 6 : 8));
  switch (kind) {
    case 0: return nullptr;
    case 1: return (gen() & 1) != 0;
    // Moves the 32-bit draw to the range -2^31 to 2^31-1, so both signs occur.
    case 2: return static_cast<std::int64_t>(gen()) - (1LL << 31);
    // Scales by 2^-100 to 2^99, which stays finite; an infinity would be written as null and lose
    // its kind.
    case 3: return std::ldexp(static_cast<double>(gen()), static_cast<int>(gen() % 200) - 100);
    // Fills all 64 bits, so about half the values lie above INT64_MAX and need the unsigned kind.
    case 4: return std::uint64_t{gen()} << 32 | gen();
    case 5: {
      static const char* kPieces[] = {"a", "\xC3\xA9", "\"", "\\", "\n", "\x01", "\xF0\x9F\x98\x80", " ", "z"};
      std::string s;
      for (unsigned n = gen() % 6; n > 0; --n) s += kPieces[gen() % std::size(kPieces)];
      return tj::Value(s);
    }
    case 6: {
      tj::Array a;
      for (unsigned n = gen() % 5; n > 0; --n) a.push_back(random_value(gen, depth + 1));
      return a;
    }
    default: {
      tj::Object o;
      for (unsigned n = gen() % 5; n > 0; --n) {
        // A name drawn twice overwrites the earlier value, so no object holds a duplicate that the
        // strict reader would refuse. There are 2600 names for at most four members.
        o[std::string(1, static_cast<char>('a' + gen() % 26)) + std::to_string(gen() % 100)] =
            random_value(gen, depth + 1);
      }
      return o;
    }
  }
}

TEST(JsonConformance, WrittenTextReadsBackToTheSameText) {
  std::mt19937 gen(7);
  for (int i = 0; i < 2000; ++i) {
    const tj::Value v = random_value(gen, 0);
    const std::string text = tj::write_sorted(v);
    auto back = tj::read_strict(text);
    ASSERT_TRUE(back.ok()) << text;
    // Texts are compared because a value may change kind on the way: the double 4.0 is written as
    // 4 and read back as an integer.
    EXPECT_EQ(tj::write_sorted(*back), text);
  }
}

TEST(JsonConformance, MangledTextNeverBreaksTheReaders) {
  std::mt19937 gen(11);
  const std::string seed =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"caf\u00e9 \"x\"\n"},)"
      R"({"type":"tool_use","id":"t1","input":{"b":[1,2.5,-3e7,true,null],"a":{}}}]},"n":18446744073709551615})";
  // The unmangled text must pass, or refusals below would say nothing about the edits.
  ASSERT_TRUE(tj::read_strict(seed).ok());
  static const char kBytes[] = "{}[]\",:\\u0123456789eE+-.tfn \n\x80\xC3\xFF\xEF\xBB\xBF";
  for (int i = 0; i < 5000; ++i) {
    std::string t = seed;
    // One to four edits per text: replace a byte, erase up to eight, or insert one. The array's
    // closing zero byte is left out of the draw by the "- 1".
    for (unsigned n = 1 + gen() % 4; n > 0; --n) {
      const std::size_t at = gen() % t.size();
      switch (gen() % 3) {
        case 0: t[at] = kBytes[gen() % (sizeof kBytes - 1)]; break;
        case 1: t.erase(at, 1 + gen() % 8); break;
        default: t.insert(at, 1, kBytes[gen() % (sizeof kBytes - 1)]); break;
      }
      // The position is a remainder by the size, so the text must not be empty when the next edit
      // starts.
      if (t.empty()) t = "x";
    }
    // A refusal is a fine outcome. If a reader accepts the text, what is written from it must
    // satisfy the strict reader, even where the lenient one had dropped duplicates or replaced bad
    // bytes, and writing it again must change nothing.
    for (auto r : {tj::read_strict(t), tj::read_lenient(t)}) {
      if (!r.ok()) continue;
      const std::string text = tj::write_sorted(*r);
      auto again = tj::read_strict(text);
      ASSERT_TRUE(again.ok()) << testing::PrintToString(t);
      EXPECT_EQ(tj::write_sorted(*again), text);
    }
  }
}

}  // namespace
