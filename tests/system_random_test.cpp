// The system's random source, from which the item hash takes its key.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "system_random.h"

namespace linksift {
namespace {

TEST(SystemRandom, EachDrawIsFresh) {
  std::array<unsigned char, 16> first{}, second{};
  ASSERT_TRUE(system_random_bytes(first.data(), first.size()));
  ASSERT_TRUE(system_random_bytes(second.data(), second.size()));
  EXPECT_NE(first, second);
  // Larger than one answer of the system may be: filled to its end.
  std::vector<unsigned char> large(1 << 20);
  ASSERT_TRUE(system_random_bytes(large.data(), large.size()));
  EXPECT_TRUE(std::any_of(large.end() - 16, large.end(), [](unsigned char b) { return b != 0; }));
}

}  // namespace
}  // namespace linksift
