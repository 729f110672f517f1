#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace uc = tavrix::unicode;

TEST(Unicode, WhiteSpaceIsExactlyTheProperty) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  ASSERT_EQ(spaces.size(), 25u);
  std::size_t found = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool want = std::find(spaces.begin(), spaces.end(), cp) != spaces.end();
    ASSERT_EQ(uc::is_white_space(cp), want) << std::hex << static_cast<unsigned>(cp);
    found += want;
  }
  EXPECT_EQ(found, 25u);
  // Near misses that other definitions count as space.
  for (char32_t cp : {0x1Cu, 0x1Fu, 0x180Eu, 0x200Bu, 0xFEFFu, 0x00u}) {
    EXPECT_FALSE(uc::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Unicode, TrimAndSplit) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85", lsep = "\xE2\x80\xA8";
  struct Case {
    std::string in, trimmed, start, end;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", "", "", "", {}},
      {" \t\n", "", "", "", {}},
      {"word", "word", "word", "word", {"word"}},
      {"  a b  ", "a b", "a b  ", "  a b", {"a", "b"}},
      {nbsp + "x" + ideo + "y" + nel, "x" + ideo + "y", "x" + ideo + "y" + nel,
       nbsp + "x" + ideo + "y", {"x", "y"}},
      {lsep + lsep + "caf\xC3\xA9" + "\r\n\v\f" + "\xF0\x9F\x98\x80" + lsep,
       "caf\xC3\xA9\r\n\v\f\xF0\x9F\x98\x80", "caf\xC3\xA9\r\n\v\f\xF0\x9F\x98\x80" + lsep,
       lsep + lsep + "caf\xC3\xA9\r\n\v\f\xF0\x9F\x98\x80", {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
      // Zero-width space and BOM are not white space: they stay in words.
      {"\xE2\x80\x8B" "a\xEF\xBB\xBF b", "\xE2\x80\x8B" "a\xEF\xBB\xBF b",
       "\xE2\x80\x8B" "a\xEF\xBB\xBF b", "\xE2\x80\x8B" "a\xEF\xBB\xBF b",
       {"\xE2\x80\x8B" "a\xEF\xBB\xBF", "b"}},
      // A character whose last byte looks like the end of NBSP is not space.
      {"x\xE4\x82\xA0", "x\xE4\x82\xA0", "x\xE4\x82\xA0", "x\xE4\x82\xA0", {"x\xE4\x82\xA0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(uc::trim_white_space(c.in), c.trimmed);
    EXPECT_EQ(uc::trim_start_white_space(c.in), c.start);
    EXPECT_EQ(uc::trim_end_white_space(c.in), c.end);
    auto words = uc::split_white_space(c.in);
    ASSERT_EQ(words.size(), c.words.size());
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], c.words[i]);
  }
}

}  // namespace
