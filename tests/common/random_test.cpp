#include "tavrix/common/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace tr = tavrix::random;

TEST(Random, SecureBytesFillEverything) {
  // Large enough to need more than one read from the kernel on some systems.
  std::vector<std::byte> a(1 << 20, std::byte{0}), b(1 << 20, std::byte{0});
  ASSERT_TRUE(tr::secure_bytes(a).ok());
  ASSERT_TRUE(tr::secure_bytes(b).ok());
  EXPECT_NE(a, b);
  // Each byte value turns up in the last kilobyte: the whole span was written.
  std::array<int, 256> seen{};
  for (std::size_t i = a.size() - 4096; i < a.size(); ++i) ++seen[static_cast<unsigned>(a[i])];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
  EXPECT_TRUE(tr::secure_bytes({}).ok());
}

TEST(Random, SecureHex) {
  for (std::size_t n : {0u, 1u, 16u, 32u}) {
    auto h = tr::secure_hex(n);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->size(), 2 * n);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(*tr::secure_hex(32), *tr::secure_hex(32));
}

TEST(Random, UniformStaysInBoundsWithoutBias) {
  EXPECT_EQ(tr::uniform(0), 0u);
  EXPECT_EQ(tr::uniform(1), 0u);
  // Chi-square over 7 buckets; 1% critical value for 6 degrees of freedom
  // is 16.8; a sound generator exceeds 40 less than once in a million runs.
  constexpr int kBuckets = 7, kDraws = 700000;
  std::array<int, kBuckets> counts{};
  for (int i = 0; i < kDraws; ++i) {
    const auto v = tr::uniform(kBuckets);
    ASSERT_LT(v, static_cast<std::uint64_t>(kBuckets));
    ++counts[v];
  }
  double chi = 0;
  for (int c : counts) chi += (c - kDraws / kBuckets) * double(c - kDraws / kBuckets) / (kDraws / kBuckets);
  EXPECT_LT(chi, 40.0);
  // A bound just above 2^63: plain modulo would put two thirds of the draws in
  // the lower half; an unbiased draw puts half.
  const std::uint64_t big = (std::uint64_t{1} << 63) + (std::uint64_t{1} << 62);
  int low = 0;
  for (int i = 0; i < 30000; ++i) {
    const auto v = tr::uniform(big);
    ASSERT_LT(v, big);
    low += v < big / 2;
  }
  EXPECT_GT(low, 14000);
  EXPECT_LT(low, 16000);
}

TEST(Random, ThreadsGetTheirOwnSequences) {
  std::vector<std::uint64_t> a, b;
  std::thread t1([&] { for (int i = 0; i < 8; ++i) a.push_back(tr::uniform(UINT64_MAX)); });
  std::thread t2([&] { for (int i = 0; i < 8; ++i) b.push_back(tr::uniform(UINT64_MAX)); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
  EXPECT_EQ(std::set<std::uint64_t>(a.begin(), a.end()).size(), a.size());
}

TEST(Random, ErrorText) { EXPECT_FALSE(tr::to_text(tr::RandomError::unavailable).empty()); }

}  // namespace
