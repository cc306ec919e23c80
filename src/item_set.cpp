// The item set: its blocks of items, its table of hashes and their growth.

#include "item_set.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "system_memory.h"
#include "text.h"

namespace linksift {

// Implementation details: a block of a large page or more is aligned to
// one and advised before a byte of it is touched, so that it is faulted in
// large pages.
TableBlock::TableBlock(std::size_t size, Start start) : size_(size) {
  if (size >= kLargePageSize) {
    data_ = static_cast<char*>(::operator new(size, std::align_val_t{kLargePageSize}));
    advise_whole_use(data_, size);
  } else {
    data_ = static_cast<char*>(::operator new(size));
  }
  if (start == cleared) std::memset(data_, 0, size);
}

TableBlock::~TableBlock() {
  if (data_ == nullptr) return;
  if (size_ >= kLargePageSize) {
    ::operator delete(data_, std::align_val_t{kLargePageSize});
  } else {
    ::operator delete(data_);
  }
}

// A slot is read only where its mark says it is used, so only the marks
// start cleared.
ItemSet::ItemSet(HashKey key)
    : key_(key),
      slots_((std::size_t{1} << kFirstBits) * sizeof(Slot), TableBlock::uncleared),
      marks_(std::size_t{1} << kFirstBits, TableBlock::cleared) {
  blocks_.emplace_back(kFirstBlock, TableBlock::uncleared);
}

std::size_t ItemSet::find_slot(std::string_view wanted, std::uint32_t tag) const {
  const std::uint8_t* const mark = marks();
  const Slot* const table = slots();
  const std::uint8_t wanted_mark = mark_of(tag);
  const std::size_t mask = slot_count() - 1;
  for (std::size_t i = home(tag);; i = (i + 1) & mask) {
    if (mark[i] == 0) return i;
    if (mark[i] == wanted_mark && table[i].tag == tag && item_at(table[i].place) == wanted) {
      return i;
    }
  }
}

bool ItemSet::contains(std::string_view item) const { return look_up(item).found; }

void ItemSet::insert(std::string_view item) { insert(item, look_up(item)); }

ItemSet::Lookup ItemSet::look_up(std::string_view item) const {
  return look_up(item, item_tag(key_, item));
}

ItemSet::Lookup ItemSet::look_up(std::string_view item, std::uint32_t tag) const {
  const std::size_t slot = find_slot(item, tag);
  return {tag, slot, marks()[slot] != 0};
}

// A grow moves every slot; the item's place is then searched again by the
// hash it has, which is not computed again. The table grows before the
// item is stored, so that a failure leaves the set as it was.
void ItemSet::insert(std::string_view item, const Lookup& where) {
  std::size_t at = where.slot;
  if (4 * (count_ + 1) > 3 * slot_count()) {
    grow();
    at = find_slot(item, where.tag);
  }
  const std::uint32_t tag = where.tag;
  slots()[at] = {tag, store(item)};
  marks()[at] = mark_of(tag);
  ++count_;
}

// Each block is twice the one before, up to the largest a place can point
// into; an item never spans two blocks.
std::uint32_t ItemSet::store(std::string_view item) {
  const std::size_t need = kSizeBytes + item.size();
  if (need > blocks_.back().size() - block_used_) {
    if (blocks_.size() == kMaxBlocks) throw std::bad_alloc();
    const std::size_t size = blocks_.back().size() < kMaxBlock ? 2 * blocks_.back().size() : kMaxBlock;
    blocks_.reserve(blocks_.size() + 1);
    blocks_.emplace_back(size, TableBlock::uncleared);
    block_used_ = 0;
  }
  char* at = blocks_.back().data() + block_used_;
  const auto size = static_cast<std::uint16_t>(item.size());
  std::memcpy(at, &size, kSizeBytes);
  put_bytes(at + kSizeBytes, item);
  const auto place = static_cast<std::uint32_t>(((blocks_.size() - 1) << kOffsetBits) | block_used_);
  block_used_ += need;
  return place;
}

void ItemSet::grow() {
  TableBlock old_slots(2 * slots_.size(), TableBlock::uncleared);
  TableBlock old_marks(2 * marks_.size(), TableBlock::cleared);
  std::swap(old_slots, slots_);
  std::swap(old_marks, marks_);
  ++bits_;
  const Slot* const from = reinterpret_cast<const Slot*>(old_slots.data());
  const auto* const from_mark = reinterpret_cast<const std::uint8_t*>(old_marks.data());
  Slot* const table = slots();
  std::uint8_t* const mark = marks();
  const std::size_t mask = slot_count() - 1;
  for (std::size_t k = 0; k < old_marks.size(); ++k) {
    if (from_mark[k] == 0) continue;
    std::size_t i = home(from[k].tag);
    while (mark[i] != 0) i = (i + 1) & mask;
    table[i] = from[k];
    mark[i] = from_mark[k];
  }
}

std::size_t ItemSet::longest_probe() const {
  const Slot* const table = slots();
  const std::size_t mask = slot_count() - 1;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < slot_count(); ++i) {
    if (marks()[i] != 0) longest = std::max(longest, ((i - home(table[i].tag)) & mask) + 1);
  }
  return longest;
}

}  // namespace linksift
