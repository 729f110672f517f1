#include <gtest/gtest.h>

#include "tavrix/url/url.hpp"

namespace tavrix::url {
namespace {

TEST(Url, FailureIsAValue) {
  auto r = parse("not a url");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), "invalid URL");
}

}  // namespace
}  // namespace tavrix::url
