#include "tavrix/common/utf8.hpp"

#include <gtest/gtest.h>

#include "node_runner.hpp"
#include "utf8_sequences.hpp"

#include <random>

#include <string>
#include <vector>

namespace {

namespace u8 = tavrix::utf8;

const std::string R = "\xEF\xBF\xBD";

struct LossyCase {
  std::string in;
  std::string out;
};

TEST(Utf8, MaximalSubpartTable) {
  const LossyCase cases[] = {
      // The worked example of the Unicode standard.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", R},
      {"\xC0\x80", R + R},                          // overlong lead
      {"\xC1\xBF", R + R},
      {"\xE0\x80\x80", R + R + R},                  // overlong 3-byte
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xED\xA0\x80", R + R + R},                  // surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xF0\x80\x80\x80", R + R + R + R},          // overlong 4-byte
      {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      {"\xE2\x82", R},                              // truncated at the end
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98x", R + "x"},
      {"abc\xE2\x82\xACxyz\xC3", "abc\xE2\x82\xACxyz" + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(u8::to_lossy(c.in), c.out);
    EXPECT_EQ(u8::is_valid(c.in), c.in == c.out);
    std::string appended = "pre";
    u8::append_lossy(appended, c.in);
    EXPECT_EQ(appended, "pre" + c.out);
    // decode_one walks the same subparts.
    std::string again;
    for (std::size_t pos = 0; pos < c.in.size();) u8::append_code_point(again, u8::decode_one(c.in, pos));
    EXPECT_EQ(again, c.out);
  }
}

TEST(Utf8, LongRunsAroundFaults) {
  std::string in(1000, 'a');
  in += "\xC3\xA9";
  in += std::string(1000, 'b');
  in += '\xFF';
  in += std::string(1003, 'c');
  EXPECT_FALSE(u8::is_valid(in));
  std::string want = std::string(1000, 'a') + "\xC3\xA9" + std::string(1000, 'b') + R + std::string(1003, 'c');
  EXPECT_EQ(u8::to_lossy(in), want);
  EXPECT_EQ(u8::count_code_points(want), 1000u + 1 + 1000 + 1 + 1003);
}

TEST(Utf8, CodePointsEncodeAndDecode) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, R},
      {0xDFFF, R},
      {0x110000, R},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string s;
    u8::append_code_point(s, cp);
    EXPECT_EQ(s, bytes) << static_cast<unsigned>(cp);
    std::size_t pos = 0;
    const char32_t back = u8::decode_one(s, pos);
    EXPECT_EQ(pos, s.size());
    EXPECT_EQ(back, (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ? 0xFFFD : cp);
  }
  std::size_t end = 0;
  EXPECT_EQ(u8::decode_one("", end), 0xFFFDu);
  EXPECT_EQ(end, 0u);
}

TEST(Utf8, ValidityCheckAgreesWithTheDecoderAtEveryOffset) {
  // The check reads eight bytes at a time where it can: put each sequence at
  // every offset of a word, and near the end of the text as well.
  for (const std::string& seq : tavrix::test::utf8_edge_sequences()) {
    const bool valid = u8::to_lossy(seq) == seq;
    for (std::size_t pad = 0; pad < 9; ++pad) {
      const std::string at_end = std::string(pad, 'a') + seq;
      const std::string inside = at_end + std::string(9, 'z');
      ASSERT_EQ(u8::is_valid(at_end), valid) << testing::PrintToString(at_end);
      ASSERT_EQ(u8::is_valid(inside), valid) << testing::PrintToString(inside);
    }
  }
}

std::string to_hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += kHex[c >> 4];
    h += kHex[c & 0xF];
  }
  return h;
}

TEST(Utf8, LossyMatchesTextDecoder) {
  // Random byte strings, mostly from the bytes where UTF-8 goes wrong, read
  // by the WHATWG decoder of Node (which uses the same replacement rule).
  std::mt19937 gen(3);
  static const unsigned char kBytes[] = {'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                         0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                         0xF3, 0xF4, 0xF5, 0xFE, 0xFF, 0xBB};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (unsigned n = 1 + gen() % 10; n > 0; --n) s += static_cast<char>(kBytes[gen() % std::size(kBytes)]);
    inputs.push_back(s);
  }
  std::string input;
  for (const auto& s : inputs) input += to_hex(s) + "\n";
  auto out = tavrix::test::run_node(
      "const d = new TextDecoder('utf-8', { ignoreBOM: true });\n"
      "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(l => l);\n"
      "process.stdout.write(lines.map(l => Buffer.from(d.decode(Buffer.from(l, 'hex')), 'utf8')"
      ".toString('hex')).join('\\n') + '\\n');\n",
      input);
  if (!out) GTEST_SKIP() << "node is not installed";
  auto want = tavrix::test::split_lines(*out);
  ASSERT_EQ(want.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string lossy = u8::to_lossy(inputs[i]);
    EXPECT_EQ(to_hex(lossy), want[i]) << to_hex(inputs[i]);
    EXPECT_TRUE(u8::is_valid(lossy));
    EXPECT_EQ(u8::is_valid(inputs[i]), lossy == inputs[i]);
  }
}

}  // namespace
