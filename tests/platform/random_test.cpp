#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <set>

#include "platform/random.hpp"

namespace {

using namespace roro::platform;

TEST(RandomBytes, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(fill_random(a).ok());
  ASSERT_TRUE(fill_random(b).ok());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>{}).ok());
}

TEST(UuidV4, FormVersionAndVariant) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 1000; ++i) {
    auto uuid = uuid_v4();
    ASSERT_TRUE(uuid.ok());
    const std::string &t = *uuid;
    ASSERT_EQ(t.size(), 36u) << t;
    for (std::size_t p = 0; p < t.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(t[p], '-') << t;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(t[p])) && !std::isupper(static_cast<unsigned char>(t[p])))
            << t;
      }
    }
    EXPECT_EQ(t[14], '4') << t;
    ASSERT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
    variants.insert(t[19]);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(variants.size(), 4u);  // the two free variant bits are random, not fixed
}

TEST(RandomBelow, RefusesZeroAndStaysInRange) {
  auto zero = random_below(0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "A random number needs a positive upper bound");
  for (std::uint64_t bound : std::array<std::uint64_t, 6>{1, 2, 3, 1ULL << 63, (1ULL << 63) + 1, UINT64_MAX}) {
    for (int i = 0; i < 200; ++i) {
      auto v = random_below(bound);
      ASSERT_TRUE(v.ok());
      ASSERT_LT(*v, bound);
    }
  }
}

TEST(RandomBelow, NoModuloBias) {
  // With a bound of two thirds of 2^64, plain "draw % bound" lands in the lower half of the
  // range two times out of three. An unbiased draw lands there half of the time.
  const std::uint64_t bound = UINT64_MAX / 3 * 2;
  const int draws = 4000;
  int lower = 0;
  for (int i = 0; i < draws; ++i) {
    auto v = random_below(bound);
    ASSERT_TRUE(v.ok());
    if (*v < bound / 2) ++lower;
  }
  // Standard deviation about 0.008; the biased value 0.667 lies twenty of them away.
  EXPECT_NEAR(static_cast<double>(lower) / draws, 0.5, 0.06);
}

TEST(RandomBelow, SmallBoundCoversEveryValueEvenly) {
  std::array<int, 6> counts{};
  const int draws = 60000;
  for (int i = 0; i < draws; ++i) {
    auto v = random_below(6);
    ASSERT_TRUE(v.ok());
    ++counts[*v];
  }
  for (int c : counts) EXPECT_NEAR(c, draws / 6, 600);  // about 6.5 standard deviations
}

}  // namespace
