// Link harvesting: the cut-outs of a mail address and a web link (pure), the
// seen-links register, and the two harvesters that join them to the report.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "analysis.h"
#include "channels.h"
#include "item_hash.h"
#include "report.h"
#include "system_memory.h"
#include "system_threads.h"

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

// A large block made ready on a thread of its own while the run goes on:
// allocated, advised, and every page of it touched (cleared when asked), so
// that its first use does not wait while the system provides the pages.
class BlockAhead {
 public:
  // Raises std::system_error when no thread can be started.
  BlockAhead(std::size_t size, TableBlock::Start start);
  ~BlockAhead();
  BlockAhead(const BlockAhead&) = delete;
  BlockAhead& operator=(const BlockAhead&) = delete;

  std::size_t size() const { return size_; }
  TableBlock::Start start() const { return start_; }
  // Waits for the block; raises std::bad_alloc when there was no memory for
  // it. Once only.
  TableBlock take();

 private:
  std::size_t size_;
  TableBlock::Start start_;
  TableBlock block_;
  bool failed_ = false;
  std::thread thread_;  // started last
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

  // With `make_ahead`, the large blocks of items are made ready ahead of
  // their use on threads of their own: where a second processor may run
  // them. With `move_apart` too, a large table moves to its larger one on a
  // thread while the set goes on: that pays where a third processor runs it
  // beside the run and the thread that composes its records. With
  // `hold_moves` as well (for tests), such a move begins only once the set
  // cannot go on without it.
  explicit ItemSet(HashKey key, bool make_ahead = processor_count() >= 2,
                   bool move_apart = processor_count() >= 3, bool hold_moves = false);
  ~ItemSet();
  ItemSet(const ItemSet&) = delete;
  ItemSet& operator=(const ItemSet&) = delete;

  // Where an item stands: held, or the slot where it would go.
  struct Lookup {
    std::uint64_t hash;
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
  // The hash of `item` under this set's key.
  std::uint64_t hash_of(std::string_view item) const { return item_hash(key_, item); }
  // The look-up of an item whose hash under this set's key is `hash`.
  Lookup look_up(std::string_view item, std::uint64_t hash) const;
  // Asks for the memory a look-up of the item with this hash will read
  // first, ahead of it. The empty statement is one the compiler must keep:
  // without it, a function that only asks for memory is taken for one that
  // does nothing, and its calls are dropped.
  void prefetch(std::uint64_t hash) const {
    const std::size_t slot = table_.home(tag_of(hash));
    __builtin_prefetch(table_.marks_data() + slot);
    __builtin_prefetch(table_.slots_data() + slot);
    __asm__ __volatile__("");
  }
  // REQUIRES: `where` is look_up(item), not found, and nothing was inserted
  // since; item.size() <= kMaxItem. Gives the set's own copy of the item,
  // which stays where it is for as long as the set lives.
  std::string_view insert(std::string_view item, const Lookup& where);
  std::size_t size() const { return count_; }
  // The most slots a lookup of a held item looks at in one table.
  std::size_t longest_probe() const;
  // True while the table moves to a larger one on a thread.
  bool moving() const { return move_ != nullptr; }
  // The slots of its table, the side table's aside: at least twice its
  // items while no move is on its way, and at least its items while one is
  // (half of the larger table).
  std::size_t table_slots() const { return table_.slot_count(); }
  // Calls visit(tag, item) for each item held, where `tag` is its hash's
  // top 32 bits, in no set order, until it returns false.
  template <typename Visit>
  void for_each_item(Visit visit) const {
    for (const Table* table : {&table_, &side_}) {
      const Slot* const slots = table->slots_data();
      const std::uint8_t* const marks = table->marks_data();
      for (std::size_t i = 0; i < table->slot_count(); ++i) {
        if (marks[i] != 0 && !visit(slots[i].tag, item_at(slots[i].place))) return;
      }
    }
  }

 private:
  // Eight bytes, so that a run of slots shares a cache line. Beside each
  // slot a mark byte: 0 while it is empty, else 7 bits of its tag, so that a
  // search for a new item looks only at the marks, eight times smaller than
  // the slots and more likely in the cache.
  struct Slot {
    std::uint32_t tag;    // the hash's top 32 bits
    std::uint32_t place;  // where the item is stored
  };
  static std::uint8_t mark_of(std::uint32_t tag) {
    return static_cast<std::uint8_t>(0x80 | (tag & 0x7F));
  }

  // 2 ^ bits slots, at most half of them used, and their marks; an empty
  // table has none.
  class Table {
   public:
    Table() = default;
    // Every slot empty.
    explicit Table(unsigned bits);
    std::size_t slot_count() const { return bits_ == 0 ? 0 : std::size_t{1} << bits_; }
    unsigned bits() const { return bits_; }
    // The first slot an item with hash tag `tag` may stand in: the tag's top
    // bits, so that a move to a larger table needs only the tags.
    std::size_t home(std::uint32_t tag) const {
      return static_cast<std::size_t>(tag) >> (32 - bits_);
    }
    Slot* slots_data() const { return reinterpret_cast<Slot*>(slots_.data()); }
    std::uint8_t* marks_data() const { return reinterpret_cast<std::uint8_t*>(marks_.data()); }
    // Puts every used slot of `from` in the first empty slot from its home.
    // REQUIRES: no item of `from` is here, and room for them all.
    void take_all(const Table& from);
    // The most slots a lookup of one of its items looks at.
    std::size_t longest_probe() const;

   private:
    TableBlock slots_;
    TableBlock marks_;
    unsigned bits_ = 0;
  };
  // A move of a table to one twice its size, on a thread of its own.
  class Move;

  // A place is the number of the item's block and the item's offset in it.
  static constexpr unsigned kOffsetBits = 22;
  static constexpr std::size_t kMaxBlock = std::size_t{1} << kOffsetBits;
  static constexpr std::size_t kMaxBlocks = std::size_t{1} << (32 - kOffsetBits);
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kSizeBytes = 2;  // before each item
  static constexpr unsigned kFirstBits = 12;

  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::string_view item_at(std::uint32_t place) const {
    const char* at = blocks_[place >> kOffsetBits].data() + (place & (kMaxBlock - 1));
    std::uint16_t size;
    std::memcpy(&size, at, kSizeBytes);
    return {at + kSizeBytes, size};
  }
  // The slot of `table` holding `item`, or the empty slot where it belongs.
  std::size_t find_slot(const Table& table, std::string_view item, std::uint32_t tag) const;
  // Stores `item` after the others and gives its place.
  std::uint32_t store(std::string_view item);
  // Makes room in the table that takes the next item, or ends a move that
  // is done: true when the tables changed.
  bool make_room();
  // Moves `table` to one twice its size here and now.
  static void grow(Table& table);
  // Starts moving the table on a thread, with a side table for the items
  // that come meanwhile; false when no thread starts.
  bool start_move();
  // The moved table with the side table's items in it takes the place of
  // both.
  void finish_move();
  // Starts making a block of `size` ready ahead in `ahead`, for a large
  // block where none is on its way; without a thread, nothing is made.
  void make_ahead(std::unique_ptr<BlockAhead>& ahead, std::size_t size, TableBlock::Start start) {
    if (make_ahead_ && !ahead && size >= kLargePageSize) start_ahead(ahead, size, start);
  }
  void start_ahead(std::unique_ptr<BlockAhead>& ahead, std::size_t size, TableBlock::Start start);
  // The block of `ahead` when it is of `size`, else (or without memory for
  // it) one made now.
  static TableBlock take_or_make(std::unique_ptr<BlockAhead>& ahead, std::size_t size,
                                 TableBlock::Start start);

  HashKey key_;
  std::vector<TableBlock> blocks_;
  std::size_t block_used_ = 0;  // bytes taken in the last block
  std::size_t count_ = 0;
  // The items' table. While it moves, it is only read, and the items that
  // come meanwhile go to the side table.
  Table table_;
  Table side_;
  std::size_t side_count_ = 0;
  bool make_ahead_;
  bool move_apart_;
  bool hold_moves_;
  // The next block of items on its way.
  std::unique_ptr<BlockAhead> block_ahead_;
  std::unique_ptr<Move> move_;  // last: it reads the table until it ends
};

// The register of the items reported in this run. Its file holds them,
// one line per item in report order; lookups are answered from an index in
// memory of exactly the items written there, so a lookup costs the same
// however many items the run has reported, and whatever they are.
class SeenRegister {
 public:
  // `key` keys the index's hash; a run takes a fresh one.
  SeenRegister(TextChannels& channels, HashKey key);

  // True when `item` was reported in this run (exact bytes, letter case
  // significant).
  bool seen_contains(std::string_view item) const;
  // Writes `item` as one line to the register's file, which the driver
  // opened for output and keeps open for the whole run.
  void seen_add(std::string_view item);
  // The same pair with the item hashed and searched once: the look-up, and
  // the add of an item the look-up did not find (nothing added in between).
  ItemSet::Lookup seen_look_up(std::string_view item) const { return index_.look_up(item); }
  // The hash of `item` under the register's key.
  std::uint64_t hash_of(std::string_view item) const { return index_.hash_of(item); }
  // The look-up of an item hashed beforehand under the register's key.
  ItemSet::Lookup seen_look_up(std::string_view item, std::uint64_t hash) const {
    return index_.look_up(item, hash);
  }
  // Gives the register's own copy of the item, unchanged for as long as
  // the register lives.
  std::string_view seen_add(std::string_view item, const ItemSet::Lookup& where);
  // The same without the item's line in the file, which the report writes.
  std::string_view seen_index(std::string_view item, const ItemSet::Lookup& where) {
    return index_.insert(item, where);
  }
  void seen_prefetch(std::uint64_t hash) const { index_.prefetch(hash); }
  const ItemSet& seen_items() const { return index_; }

 private:
  TextChannels& channels_;
  ItemSet index_;
};

// Items the run has reported, copied aside (their bytes too) for the
// threads that sift lines ahead of the run: an item held here was reported
// at a line before any that such a thread looks at, so a line whose items
// are all held here can be passed over like one without an item.
class KnownItems {
 public:
  // Up to `most` of the items of `items`, and of their bytes up to
  // `most_bytes`.
  KnownItems(const ItemSet& items, std::size_t most, std::size_t most_bytes);
  // `hash` is the item's hash under the key of the set copied.
  bool contains(std::string_view item, std::uint64_t hash) const;
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_.size(); }
  // The memory it takes: its items' bytes and its table.
  std::size_t memory() const { return bytes_.capacity() + slots_.size() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t at;  // where the item's size and bytes are, plus one; 0 while empty
  };
  std::vector<Slot> slots_;
  unsigned bits_ = 0;
  std::vector<char> bytes_;
  std::size_t count_ = 0;
};

// What the run shares with the threads that sift its lines ahead of it:
// the register's key, and from time to time a fresh copy of the items
// reported so far, for them to pass over. Every copy stays until the share
// goes, so a thread may hold any of them while it sifts; a run keeps a few
// dozen at most, taking 4 MiB together at most.
class SiftShare {
 public:
  static constexpr std::size_t kMostItems = 8192;
  static constexpr std::size_t kMostBytes = std::size_t{1} << 20;
  static constexpr std::size_t kKeptMemory = std::size_t{4} << 20;

  explicit SiftShare(HashKey key) : key_(key) {}
  SiftShare(const SiftShare&) = delete;
  SiftShare& operator=(const SiftShare&) = delete;

  const HashKey& key() const { return key_; }
  // The newest copy, none before the first; on any thread.
  const KnownItems* known() const { return known_.load(std::memory_order_acquire); }

  // On the run's thread, after the register took a new item, and after a
  // look-up found one that the line's sifter did not pass over: a copy is
  // made when the items have doubled since the last one, and when such
  // look-ups keep finding items it lacks and the items have grown by an
  // eighth.
  void after_insert(const ItemSet& items) {
    if (!full_ && items.size() >= 2 * shared_ && items.size() >= 16) share(items);
  }
  void after_found(const ItemSet& items) {
    if (!full_ && ++found_ >= 64 + shared_ / 4 && items.size() > shared_ + shared_ / 8) {
      share(items);
    }
  }

 private:
  void share(const ItemSet& items);

  HashKey key_;
  std::atomic<const KnownItems*> known_{nullptr};
  std::vector<std::unique_ptr<KnownItems>> kept_;
  std::size_t shared_ = 0;  // the items of the newest copy
  std::size_t kept_memory_ = 0;
  std::size_t found_ = 0;  // look-ups that found an item since the newest copy
  bool full_ = false;  // no further copy is made
};

// A cut-out mail address and its kind: "E-" for one or two dots after the
// last "@", "PR-" (a packet-radio mailbox) for three or more.
inline constexpr std::string_view kMailKind = "E-";
inline constexpr std::string_view kPacketMailKind = "PR-";
struct MailAddress {
  std::string_view kind;
  std::string_view address;
};

// The address around the "@" at the 1-based `at_pos` of `raw_line`, cut at
// the delimiters " ", "(", ")", "/" and ":" and tested; an empty kind when
// there is none or it is rejected. The view points into `raw_line`.
MailAddress cut_mail(std::string_view raw_line, int at_pos);

// The link from the 1-based `link_pos` of `raw_line` up to its first space
// (to the line's end when no space follows); empty when `link_pos` is 0 or
// past the line's end, and when a space stands at `link_pos`. The view points
// into `raw_line`.
std::string_view cut_home(std::string_view raw_line, int link_pos);

// The sifter of a run whose register's key and known items are shared by
// the SiftShare at `share`: the line noted as note_line notes it and, where
// the harvest is not skipped, the items harvest_mail and harvest_home would
// cut from it, each with its hash, unless the share's copy holds it; false,
// too, for such a line that gives no item that way.
bool sift_line(const void* share, std::string_view raw_line, const LineMarks& marks,
               LineNote& note);

class Harvester {
 public:
  Harvester(SeenRegister& seen, ReportWriter& report);
  // From now on the harvests keep `share`, which the lines are sifted
  // with, up to date.
  void keep_up_to_date(SiftShare* share) { share_ = share; }

  void harvest_mail(std::string_view raw_line, const LineScan& scan,
                    MessageContext& context);
  void harvest_home(std::string_view raw_line, const LineScan& scan,
                    MessageContext& context);
  // Both harvests of a line that sift_line noted, with the items it cut.
  void harvest_noted(std::string_view raw_line, const LineNote& note, MessageContext& context);
  // Asks for the memory that harvest_noted of a line a few ahead will read
  // in the register.
  void prefetch_noted(const LineNote& note) const {
    if (note.mail_size != 0) seen_.seen_prefetch(note.mail_hash);
    if (note.home_size != 0) seen_.seen_prefetch(note.home_hash);
  }

 private:
  // Reports `item`, whose hash is `hash`, as a new one, with its record
  // composed by `compose`, unless it was reported before in this run.
  template <typename Compose>
  void report_if_new(std::string_view item, std::uint64_t hash, Compose compose);

  SeenRegister& seen_;
  ReportWriter& report_;
  SiftShare* share_ = nullptr;
};

}  // namespace linksift
