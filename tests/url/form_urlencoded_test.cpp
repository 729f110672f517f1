#include <gtest/gtest.h>

#include "tavrix/url/form_urlencoded.hpp"

namespace tavrix::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Basic) {
  EXPECT_EQ(parse_form_urlencoded("a=b&c=d"), (Pairs{{"a", "b"}, {"c", "d"}}));
}

}  // namespace
}  // namespace tavrix::url
