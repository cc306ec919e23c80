// The word operations: the lowest set bit at every position, whatever the
// bits above it, and the byte order the build takes for this machine.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "bits.h"

namespace linksift {
namespace {

TEST(CountTrailingZeros, EveryPositionWithAnyBitsAbove) {
  static const std::uint64_t kAbove[] = {0, ~std::uint64_t{0}, 0x8000000000000001ull,
                                         0x5a5a5a5a5a5a5a5aull};
  for (const std::uint64_t above : kAbove) {
    for (unsigned bit = 0; bit < 64; ++bit) {
      const std::uint64_t word = (above << bit) | (std::uint64_t{1} << bit);
      EXPECT_EQ(count_trailing_zeros(word), bit) << std::hex << word;
      if (bit < 32) {
        const auto low = static_cast<std::uint32_t>(word);
        EXPECT_EQ(count_trailing_zeros(low), bit) << std::hex << low;
      }
    }
  }
}

TEST(ByteOrder, IsTheMachines) {
  const std::uint32_t word = 0x04030201;
  unsigned char first;
  std::memcpy(&first, &word, 1);
  // A machine of neither order takes the byte-by-byte code, which is right
  // on either; only a little-endian one may take the whole loads.
  if (kLittleEndian) {
    EXPECT_EQ(first, 0x01);
  }
}

}  // namespace
}  // namespace linksift
