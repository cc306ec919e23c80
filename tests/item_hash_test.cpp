// The keyed item hash: published values of the algorithm and the key's effect.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "item_hash.h"

namespace linksift {
namespace {

// Key 00 01 ... 0F and the messages 00 01 ... (n - 1) of the algorithm's
// published test values.
TEST(ItemHash, PublishedValues) {
  const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  static const struct {
    std::size_t length;
    std::uint64_t sip24;
    std::uint64_t sip13;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ull, 0xabac0158050fc4dcull},
      {1, 0x74f839c593dc67fdull, 0xc9f49bf37d57ca93ull},
      {2, 0x0d6c8009d9a94f5aull, 0x82cb9b024dc7d44dull},
      {7, 0xab0200f58b01d137ull, 0xd3927d989bb11140ull},
      {8, 0x93f5f5799a932462ull, 0x369095118d299a8eull},
      {14, 0xf723ca908e7af2eeull, 0x605aa111c0f95d34ull},
  };
  for (const auto& c : cases) {
    std::string message;
    for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ((sip_hash<2, 4>(key, message)), c.sip24) << c.length << " bytes";
    EXPECT_EQ(item_hash(key, message), c.sip13) << c.length << " bytes";
  }
}

TEST(ItemHash, EachKeyGivesOtherHashes) {
  const HashKey first{1, 2}, second{1, 3};
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string item = "www.example.org/" + std::to_string(i);
    EXPECT_EQ(item_hash(first, item), item_hash(first, item));
    seen.insert(item_hash(first, item));
    seen.insert(item_hash(second, item));
  }
  EXPECT_EQ(seen.size(), 2000u);
  const HashKey drawn = fresh_hash_key(), again = fresh_hash_key();
  EXPECT_FALSE(drawn.k0 == again.k0 && drawn.k1 == again.k1);
}

}  // namespace
}  // namespace linksift
