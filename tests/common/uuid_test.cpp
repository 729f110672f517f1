#include "tavrix/common/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>

namespace {

using tavrix::parse_uuid;
using tavrix::Uuid;

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, lower-case hex, y one of 8 9 a b.
bool canonical_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Uuid, NewIsVersionFourInCanonicalForm) {
  EXPECT_FALSE(canonical_v4("0123abcd-ef01-4567-c9ab-cdef01234567"));
  EXPECT_FALSE(canonical_v4("0123ABCD-ef01-4567-89ab-cdef01234567"));
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 2000; ++i) {
    const Uuid u = tavrix::new_uuid_v4();
    const std::string s = u.to_string();
    ASSERT_TRUE(canonical_v4(s)) << s;
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    EXPECT_EQ(parse_uuid(s), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, ParseForms) {
  const std::string canon = "0123abcd-ef01-4567-89ab-cdef01234567";
  const char* good[] = {
      "0123abcd-ef01-4567-89ab-cdef01234567",
      "0123ABCD-EF01-4567-89AB-CDEF01234567",
      "0123abcdef01456789abcdef01234567",
      "0123ABCDef01456789abCDef01234567",
      "{0123abcd-ef01-4567-89ab-cdef01234567}",
      "urn:uuid:0123abcd-ef01-4567-89ab-cdef01234567",
      "URN:UUID:0123ABCD-EF01-4567-89AB-CDEF01234567",
  };
  for (const char* t : good) {
    auto u = parse_uuid(t);
    ASSERT_TRUE(u.has_value()) << t;
    EXPECT_EQ(u->to_string(), canon) << t;
  }
  const char* bad[] = {
      "",
      " 0123abcd-ef01-4567-89ab-cdef01234567",
      "0123abcd-ef01-4567-89ab-cdef01234567 ",
      "0123abcd-ef01-4567-89ab-cdef0123456",
      "0123abcd-ef01-4567-89ab-cdef012345678",
      "0123abcdef01-4567-89ab-cdef01234567-",
      "0123abc-def01-4567-89ab-cdef01234567",
      "0123abcd_ef01_4567_89ab_cdef01234567",
      "0123abcg-ef01-4567-89ab-cdef01234567",
      "0123abcd-ef01-4567-89ab-cdef0123456\xC3",
      "0123abcdef01456789abcdef0123456",
      "0123abcdef01456789abcdef0123456z",
      "{0123abcd-ef01-4567-89ab-cdef01234567",
      "(0123abcd-ef01-4567-89ab-cdef01234567)",
      "{0123abcdef01456789abcdef01234567}",
      "urn:uuid:0123abcdef01456789abcdef01234567",
      "urn:uuid 0123abcd-ef01-4567-89ab-cdef01234567",
      "uuid:0123abcd-ef01-4567-89ab-cdef01234567",
      "+123abcd-ef01-4567-89ab-cdef01234567",
  };
  for (const char* t : bad) EXPECT_FALSE(parse_uuid(t).has_value()) << t;
}

TEST(Uuid, OrderAndHash) {
  Uuid a, b;
  b.bytes[15] = 1;
  EXPECT_LT(a, b);
  EXPECT_NE(std::hash<Uuid>{}(a), std::hash<Uuid>{}(b));
  EXPECT_EQ(a.to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
