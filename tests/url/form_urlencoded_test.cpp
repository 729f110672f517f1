#include <gtest/gtest.h>

#include "tavrix/url/form_urlencoded.hpp"

namespace tavrix::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Table) {
  struct Case {
    std::string input;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"a", {{"a", ""}}},
      {"=", {{"", ""}}},
      {"=b", {{"", "b"}}},
      {"a==b", {{"a", "=b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a%2Bb=%2b", {{"a+b", "+"}}},
      {"%41%4a=%7e", {{"AJ", "~"}}},
      {"%=%zz&%4=%4g", {{"%", "%zz"}, {"%4", "%4g"}}},
      {"a=%", {{"a", "%"}}},
      {"a=%2", {{"a", "%2"}}},
      {"%26=%3D", {{"&", "="}}},
      {"%E2%9C%93=%C3%BC", {{"\u2713", "\u00fc"}}},
      {"a=%FF", {{"a", "\uFFFD"}}},
      {"a=%C3", {{"a", "\uFFFD"}}},
      {"a=%E2%9C", {{"a", "\uFFFD"}}},
      {"a=%C3%28", {{"a", "\uFFFD("}}},
      {"a=\xff", {{"a", "\uFFFD"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a=b;c=d", {{"a", "b;c=d"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs) << c.input;
}

}  // namespace
}  // namespace tavrix::url
