// ItemSet: the keyed set of the items a run has reported, and TableBlock,
// the memory its tables and items live in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "item_hash.h"

namespace linksift {

// A block of memory for a table that grows with the items of a run; a
// large one is aligned to large pages and the system is told it will be
// used whole.
class TableBlock {
 public:
  enum Start { cleared, uncleared };

  TableBlock() = default;
  TableBlock(std::size_t size, Start start);
  TableBlock(TableBlock&& other) noexcept { swap(other); }
  TableBlock& operator=(TableBlock&& other) noexcept {
    swap(other);
    return *this;
  }
  ~TableBlock();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void swap(TableBlock& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A set of byte strings: the items live one after the other in a few large
// blocks, each with its size before it, and an open-addressing table of
// their hashes points into them, so a lookup costs about two memory
// accesses however many items there are, and an insert copies nothing that
// is already held. The hash is keyed: items cannot be chosen to collide
// without the key, so the runs of used slots stay short whatever the items.
class ItemSet {
 public:
  // The longest item; a line is never longer.
  static constexpr std::size_t kMaxItem = 65535;

  explicit ItemSet(HashKey key);

  // Where an item stands: held, or the slot where it would go.
  struct Lookup {
    std::uint32_t tag;
    std::size_t slot;
    bool found;
  };

  bool contains(std::string_view item) const;
  // REQUIRES: !contains(item), item.size() <= kMaxItem. Raises
  // std::bad_alloc when there is no memory for it, and when the items would
  // take 4 GiB or more.
  void insert(std::string_view item);
  // The one hash of `item` and its place, for an insert without a second
  // search.
  Lookup look_up(std::string_view item) const;
  // The same for an item whose tag is known. REQUIRES: `tag` is
  // item_tag(key, item) of this set's key.
  Lookup look_up(std::string_view item, std::uint32_t tag) const;
  // REQUIRES: `where` is look_up(item), not found, and nothing was inserted
  // since; item.size() <= kMaxItem.
  void insert(std::string_view item, const Lookup& where);
  std::size_t size() const { return count_; }
  // The most slots a lookup of a held item looks at.
  std::size_t longest_probe() const;

 private:
  // Eight bytes, so that a run of slots shares a cache line. Beside each
  // slot a mark byte: 0 while it is empty, else 7 bits of its tag, so that a
  // search for a new item looks only at the marks, eight times smaller than
  // the slots and more likely in the cache.
  struct Slot {
    std::uint32_t tag;    // the item's tag, the hash's top 32 bits
    std::uint32_t place;  // where the item is stored
  };
  static std::uint8_t mark_of(std::uint32_t tag) {
    return static_cast<std::uint8_t>(0x80 | (tag & 0x7F));
  }

  // A place is the number of the item's block and the item's offset in it.
  static constexpr unsigned kOffsetBits = 22;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << kOffsetBits;
  static constexpr std::size_t kMaxBlocks = std::size_t{1} << (32 - kOffsetBits);
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kSizeBytes = 2;  // before each item

  // The first slot an item with hash tag `tag` may stand in: the tag's top
  // bits, so that a grow needs only the tags.
  std::size_t home(std::uint32_t tag) const {
    return static_cast<std::size_t>(tag) >> (32 - bits_);
  }
  Slot* slots() const { return reinterpret_cast<Slot*>(slots_.data()); }
  std::uint8_t* marks() const { return reinterpret_cast<std::uint8_t*>(marks_.data()); }
  std::size_t slot_count() const { return std::size_t{1} << bits_; }
  std::string_view item_at(std::uint32_t place) const {
    const char* at = blocks_[place >> kOffsetBits].data() + (place & (kMaxBlock - 1));
    std::uint16_t size;
    std::memcpy(&size, at, kSizeBytes);
    return {at + kSizeBytes, size};
  }
  // The slot holding `item`, or the empty slot where it belongs.
  std::size_t find_slot(std::string_view item, std::uint32_t tag) const;
  // Stores `item` after the others and gives its place.
  std::uint32_t store(std::string_view item);
  void grow();

  HashKey key_;
  std::vector<TableBlock> blocks_;
  std::size_t block_used_ = 0;  // bytes taken in the last block
  std::size_t count_ = 0;
  static constexpr unsigned kFirstBits = 12;
  unsigned bits_ = kFirstBits;
  // 2 ^ bits_ slots, at most three quarters of them used, and their marks:
  // a search for a new item reads a run of marks, which share cache lines.
  TableBlock slots_;
  TableBlock marks_;
};

}  // namespace linksift
