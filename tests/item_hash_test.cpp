// The keyed item hash: published values of the algorithm, the key's effect,
// and the item set under items crafted to collide in an unkeyed hash.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "harvest.h"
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

// A hash of the unkeyed kind that a capture can be built against: each word
// is mixed into the state by a multiply and a shift, so the last word can
// cancel whatever the earlier ones made of the state.
constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * kMultiplier;
  return h ^ (h >> 29);
}
std::uint64_t unkeyed_hash(std::string_view bytes) {  // REQUIRES: size % 8 == 0
  std::uint64_t h = bytes.size() * kMultiplier;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    h = mix(h, word);
  }
  h = (h ^ 0) * kMultiplier;
  h ^= h >> 32;
  h *= kMultiplier;
  return h ^ (h >> 29);
}

// 24-byte items whose state after the third word is the same for all.
std::vector<std::string> colliding_items(int count) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    char item[24];
    std::memcpy(item, "www.", 4);
    const std::uint64_t counter = 0x3030303030303030ull + static_cast<std::uint64_t>(i);
    std::memcpy(item + 4, "site", 4);
    std::memcpy(item + 8, &counter, 8);
    std::uint64_t first, second;
    std::memcpy(&first, item, 8);
    std::memcpy(&second, item + 8, 8);
    const std::uint64_t last = mix(mix(24 * kMultiplier, first), second) ^ 0x67726f2e6f6f662full;
    std::memcpy(item + 16, &last, 8);
    items.emplace_back(item, 24);
  }
  return items;
}

TEST(ItemSet, CraftedCollisionsKeepProbesShort) {
  const std::vector<std::string> items = colliding_items(20000);
  const std::uint64_t collision = unkeyed_hash(items[0]);
  for (const std::string& item : items) ASSERT_EQ(unkeyed_hash(item), collision);

  for (const HashKey key : {HashKey{0, 0}, HashKey{1, 2}, HashKey{~0ull, 0x1234}}) {
    ItemSet set(key);
    for (const std::string& item : items) set.insert(item);
    EXPECT_EQ(set.size(), items.size());
    // At most half of the slots are used; an unkeyed hash that collides
    // would make one run of all 20,000.
    EXPECT_LE(set.longest_probe(), 32u);
    for (const std::string& item : items) ASSERT_TRUE(set.contains(item));
  }
}

}  // namespace
}  // namespace linksift
