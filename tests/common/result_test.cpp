#include "tavrix/common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class E { bad, worse };

tavrix::Result<int, E> half(int n) {
  if (n % 2 != 0) return tavrix::err(E::bad);
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), E::bad);
  EXPECT_EQ(b.value_or(-1), -1);
}

TEST(Result, MoveOnlyValuesAndVoid) {
  tavrix::Result<std::unique_ptr<std::string>, E> r = std::make_unique<std::string>("x");
  auto p = std::move(r).value();
  EXPECT_EQ(*p, "x");
  tavrix::Result<void, E> v;
  EXPECT_TRUE(v.ok());
  tavrix::Result<void, E> w = tavrix::err(E::worse);
  EXPECT_EQ(w.error(), E::worse);
}

TEST(Result, VoidResultTakesAnErrorWithoutDefaultConstructor) {
  struct Code {
    explicit Code(int v) : value(v) {}
    int value;
  };
  tavrix::Result<void, Code> fine;
  EXPECT_TRUE(fine.ok());
  tavrix::Result<void, Code> bad = tavrix::err(Code(7));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().value, 7);
}

}  // namespace
