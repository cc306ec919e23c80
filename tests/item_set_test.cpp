// The item set: exact membership through its growth, and short probes under
// items crafted to collide in an unkeyed hash.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "item_set.h"

namespace linksift {
namespace {

// Many items, so that the table grows several times; every item is found
// afterwards, and no text that differs from one in a byte or in length.
TEST(ItemSet, FindsExactlyTheItemsThroughGrowth) {
  ItemSet set(fresh_hash_key());
  std::vector<std::string> items;
  for (int i = 0; i < 20000; ++i) items.push_back("http://www.example.org/" + std::to_string(i * 7919));
  items.push_back("");
  items.push_back(std::string("nul\0inside", 10));
  // Long items fill the blocks that hold them many times over; the longest
  // there may be, and texts that differ only at their ends.
  for (int i = 0; i < 400; ++i) {
    std::string item(ItemSet::kMaxItem / 2, static_cast<char>('a' + i % 26));
    item.back() = static_cast<char>(i / 26);
    items.push_back(std::to_string(i / 26) + item);
  }
  items.push_back(std::string(ItemSet::kMaxItem, '\xff'));
  for (const std::string& item : items) {
    ASSERT_FALSE(set.contains(item)) << item;
    set.insert(item);
  }
  EXPECT_EQ(set.size(), items.size());
  for (const std::string& item : items) {
    ASSERT_TRUE(set.contains(item)) << item;
    ASSERT_FALSE(set.contains(item + "/")) << item;
    if (!item.empty()) {
      ASSERT_FALSE(set.contains(item.substr(0, item.size() - 1) + "#")) << item;
    }
  }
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
    // At most three quarters of the slots are used; an unkeyed hash that
    // collides would make one run of all 20,000.
    EXPECT_LE(set.longest_probe(), 100u);
    for (const std::string& item : items) ASSERT_TRUE(set.contains(item));
  }
}

}  // namespace
}  // namespace linksift
