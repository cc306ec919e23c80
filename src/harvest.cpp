// The seen-links register, the mail and link cut-outs, and the harvesters.

#include "harvest.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "system_memory.h"

namespace linksift {

// An item is cut from one line, so the size before it always fits.
static_assert(LineReader::kMaxLine <= ItemSet::kMaxItem);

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

// One byte in each small page is enough for the system to provide it.
BlockAhead::BlockAhead(std::size_t size, TableBlock::Start start)
    : size_(size), start_(start) {
  thread_ = start_thread_apart_from_signals([this] {
    try {
      block_ = TableBlock(size_, start_);
      if (start_ == TableBlock::uncleared) {
        volatile char* const bytes = block_.data();
        for (std::size_t at = 0; at < size_; at += 4096) bytes[at] = 0;
      }
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
  });
}

BlockAhead::~BlockAhead() {
  if (thread_.joinable()) thread_.join();
}

TableBlock BlockAhead::take() {
  if (thread_.joinable()) thread_.join();
  if (failed_) throw std::bad_alloc();
  return std::move(block_);
}

// A slot is read only where its mark says it is used, so only the marks
// start cleared.
ItemSet::Table::Table(unsigned bits)
    : slots_((std::size_t{1} << bits) * sizeof(Slot), TableBlock::uncleared),
      marks_(std::size_t{1} << bits, TableBlock::cleared),
      bits_(bits) {}

void ItemSet::Table::take_all(const Table& from) {
  const Slot* const from_slots = from.slots_data();
  const std::uint8_t* const from_marks = from.marks_data();
  Slot* const slots = slots_data();
  std::uint8_t* const marks = marks_data();
  const std::size_t mask = slot_count() - 1;
  for (std::size_t k = 0; k < from.slot_count(); ++k) {
    if (from_marks[k] == 0) continue;
    std::size_t i = home(from_slots[k].tag);
    while (marks[i] != 0) i = (i + 1) & mask;
    slots[i] = from_slots[k];
    marks[i] = from_marks[k];
  }
}

std::size_t ItemSet::Table::longest_probe() const {
  const std::size_t mask = slot_count() - 1;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < slot_count(); ++i) {
    if (marks_data()[i] != 0) {
      longest = std::max(longest, ((i - home(slots_data()[i].tag)) & mask) + 1);
    }
  }
  return longest;
}

// The thread makes the larger table and fills it from the one it was given,
// which nothing changes until the move has been taken. A held move waits
// to be taken before it begins.
class ItemSet::Move {
 public:
  // Raises std::system_error when no thread can be started.
  Move(const Table& from, bool held) : from_(from), released_(!held) {
    thread_ = start_thread_apart_from_signals([this] {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        release_.wait(lock, [this] { return released_; });
      }
      try {
        to_ = Table(from_.bits() + 1);
        to_.take_all(from_);
      } catch (const std::bad_alloc&) {
        failed_ = true;
      }
      done_.store(true, std::memory_order_release);
    });
  }
  ~Move() {
    release();
    if (thread_.joinable()) thread_.join();
  }
  Move(const Move&) = delete;
  Move& operator=(const Move&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  // Waits for the move; false when the thread had no memory for it.
  bool take(Table& to) {
    release();
    if (thread_.joinable()) thread_.join();
    if (failed_) return false;
    to = std::move(to_);
    return true;
  }

 private:
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    release_.notify_one();
  }

  const Table& from_;
  Table to_;
  bool failed_ = false;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_;
  std::thread thread_;  // started last
};

ItemSet::ItemSet(HashKey key, bool make_ahead, bool move_apart, bool hold_moves)
    : key_(key),
      table_(kFirstBits),
      make_ahead_(make_ahead),
      move_apart_(move_apart),
      hold_moves_(hold_moves) {
  blocks_.emplace_back(kFirstBlock, TableBlock::uncleared);
}

ItemSet::~ItemSet() = default;

void ItemSet::start_ahead(std::unique_ptr<BlockAhead>& ahead, std::size_t size,
                          TableBlock::Start start) {
  try {
    ahead = std::make_unique<BlockAhead>(size, start);
  } catch (const std::system_error&) {
    make_ahead_ = false;
  } catch (const std::bad_alloc&) {
  }
}

TableBlock ItemSet::take_or_make(std::unique_ptr<BlockAhead>& ahead, std::size_t size,
                                 TableBlock::Start start) {
  if (ahead && ahead->size() == size && ahead->start() == start) {
    try {
      TableBlock block = ahead->take();
      ahead.reset();
      return block;
    } catch (const std::bad_alloc&) {
      // Memory may have been given back since.
    }
  }
  ahead.reset();
  return TableBlock(size, start);
}

std::size_t ItemSet::find_slot(const Table& table, std::string_view wanted,
                               std::uint32_t tag) const {
  const std::uint8_t* const mark = table.marks_data();
  const Slot* const slots = table.slots_data();
  const std::uint8_t wanted_mark = mark_of(tag);
  const std::size_t mask = table.slot_count() - 1;
  for (std::size_t i = table.home(tag);; i = (i + 1) & mask) {
    if (mark[i] == 0) return i;
    if (mark[i] == wanted_mark && slots[i].tag == tag && item_at(slots[i].place) == wanted) {
      return i;
    }
  }
}

bool ItemSet::contains(std::string_view item) const { return look_up(item).found; }

void ItemSet::insert(std::string_view item) { insert(item, look_up(item)); }

ItemSet::Lookup ItemSet::look_up(std::string_view item) const {
  return look_up(item, item_hash(key_, item));
}

// While the table moves, an item it lacks is looked for in the side table,
// where it would go.
ItemSet::Lookup ItemSet::look_up(std::string_view item, std::uint64_t hash) const {
  const std::uint32_t tag = tag_of(hash);
  const std::size_t slot = find_slot(table_, item, tag);
  if (table_.marks_data()[slot] != 0 || !moving()) {
    return {hash, slot, table_.marks_data()[slot] != 0};
  }
  const std::size_t side_slot = find_slot(side_, item, tag);
  return {hash, side_slot, side_.marks_data()[side_slot] != 0};
}

// The tables change before the item is stored, so that a failure leaves the
// set as it was; the item's place is then searched again by the hash it
// has, which is not computed again.
std::string_view ItemSet::insert(std::string_view item, const Lookup& where) {
  const std::uint32_t tag = tag_of(where.hash);
  const bool changed = make_room();
  Table& into = moving() ? side_ : table_;
  const std::size_t at = changed ? find_slot(into, item, tag) : where.slot;
  const std::uint32_t place = store(item);
  into.slots_data()[at] = {tag, place};
  into.marks_data()[at] = mark_of(tag);
  ++count_;
  if (moving()) ++side_count_;
  return item_at(place);
}

// A large table moves on a thread where that pays; the side table starts at
// an eighth of its size and grows here, as a small table does. The moved
// table takes the side table's items too, at most half of its slots used:
// before more would come, the move is waited for.
bool ItemSet::make_room() {
  if (moving()) {
    if (!move_->done() && count_ + 1 <= table_.slot_count()) {
      if (2 * (side_count_ + 1) <= side_.slot_count()) return false;
      grow(side_);
      return true;
    }
    finish_move();
    if (2 * (count_ + 1) <= table_.slot_count()) return true;
  } else if (2 * (count_ + 1) <= table_.slot_count()) {
    return false;
  }
  const std::size_t larger_size = 2 * table_.slot_count() * sizeof(Slot);
  if (!make_ahead_ || !move_apart_ || larger_size < kLargePageSize || !start_move()) grow(table_);
  return true;
}

void ItemSet::grow(Table& table) {
  Table larger(table.bits() + 1);
  larger.take_all(table);
  table = std::move(larger);
}

bool ItemSet::start_move() {
  Table side(table_.bits() - 3);
  try {
    move_ = std::make_unique<Move>(table_, hold_moves_);
  } catch (const std::system_error&) {
    make_ahead_ = false;
    return false;
  }
  side_ = std::move(side);
  side_count_ = 0;
  return true;
}

// Where the thread had no memory, the move is made here; without memory
// here either, the set stays as it was, and the next insert tries again.
void ItemSet::finish_move() {
  Table moved;
  if (!move_->take(moved)) {
    moved = Table(table_.bits() + 1);
    moved.take_all(table_);
  }
  moved.take_all(side_);
  table_ = std::move(moved);
  side_ = Table();
  side_count_ = 0;
  move_.reset();
}

// Each block is twice the one before, up to the largest a place can point
// into; an item never spans two blocks.
std::uint32_t ItemSet::store(std::string_view item) {
  const std::size_t need = kSizeBytes + item.size();
  const std::size_t next_size =
      blocks_.back().size() < kMaxBlock ? 2 * blocks_.back().size() : kMaxBlock;
  if (need > blocks_.back().size() - block_used_) {
    if (blocks_.size() == kMaxBlocks) throw std::bad_alloc();
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(take_or_make(block_ahead_, next_size, TableBlock::uncleared));
    block_used_ = 0;
  } else if (4 * block_used_ >= 3 * blocks_.back().size() && blocks_.size() < kMaxBlocks) {
    // The next block is made ready from three quarters of this one on.
    make_ahead(block_ahead_, next_size, TableBlock::uncleared);
  }
  char* at = blocks_.back().data() + block_used_;
  const auto size = static_cast<std::uint16_t>(item.size());
  std::memcpy(at, &size, kSizeBytes);
  put_bytes(at + kSizeBytes, item);
  const auto place = static_cast<std::uint32_t>(((blocks_.size() - 1) << kOffsetBits) | block_used_);
  block_used_ += need;
  return place;
}

std::size_t ItemSet::longest_probe() const {
  return std::max(table_.longest_probe(), side_.longest_probe());
}

SeenRegister::SeenRegister(TextChannels& channels, HashKey key)
    : channels_(channels), index_(key) {}

bool SeenRegister::seen_contains(std::string_view item) const {
  return index_.contains(item);
}

void SeenRegister::seen_add(std::string_view item) { seen_add(item, index_.look_up(item)); }

std::string_view SeenRegister::seen_add(std::string_view item, const ItemSet::Lookup& where) {
  // Indexed first: the index may need memory, and a register line without
  // its list and page entries must not be left behind.
  const std::string_view kept = index_.insert(item, where);
  const std::size_t size = item.size() + 2;
  char* const end = put_bytes(channels_.reserve_text(kRegisterChannel, size), item);
  end[0] = '\r';
  end[1] = '\n';
  channels_.commit_text(kRegisterChannel, size);
  return kept;
}

namespace {

// The classes of bytes around an "@", as one table.
enum : unsigned char { kDelimiter = 1, kAddressChar = 2, kDot = 4, kAt = 8 };

struct MailBytes {
  unsigned char of[256] = {};
  constexpr MailBytes() {
    for (unsigned char c : {' ', '(', ')', '/', ':'}) of[c] |= kDelimiter;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kAddressChar;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kAddressChar;
    for (int c = '0'; c <= '9'; ++c) of[c] |= kAddressChar;
    for (unsigned char c : {'-', ' ', '@', '_', '.'}) of[c] |= kAddressChar;
    of[static_cast<unsigned char>('.')] |= kDot;
    of[static_cast<unsigned char>('@')] |= kAt;
  }
};
constexpr MailBytes kMailBytes;

unsigned char mail_class(char c) { return kMailBytes.of[static_cast<unsigned char>(c)]; }

}  // namespace

// Positions here are 0-based indexes; `at` is the index of the "@". The
// characters directly before and after it are never examined as
// delimiters: they always belong to the address, even when they are
// delimiters. Every byte of the address must be one an address may hold;
// the dots that count are those after its last "@".
// Implementation details: each byte is looked at once, in one table, on the
// way out from the "@" to the delimiters.
MailAddress cut_mail(std::string_view raw_line, int at_pos) {
  if (at_pos <= 0 || static_cast<std::size_t>(at_pos) > raw_line.size()) {
    return {};
  }
  const std::size_t at = static_cast<std::size_t>(at_pos) - 1;
  const std::size_t length = raw_line.size();
  const char* line = raw_line.data();

  unsigned all = kAddressChar;  // the classes every byte of the address has
  // From the byte before the "@" back to the byte after a delimiter.
  std::size_t start = at;
  if (start > 0) all &= mail_class(line[--start]);
  while (start > 0) {
    const unsigned char c = mail_class(line[start - 1]);
    if (c & kDelimiter) break;
    all &= c;
    --start;
  }
  // From the "@" on to a delimiter, counting the dots after the last "@".
  int dots = 0;
  std::size_t stop = at + 1;
  if (stop < length) {
    const unsigned char c = mail_class(line[stop++]);
    all &= c;
    dots = (c & kAt) ? 0 : (c & kDot) != 0;
  }
  for (; stop < length; ++stop) {
    const unsigned char c = mail_class(line[stop]);
    if (c & kDelimiter) break;
    all &= c;
    dots = (c & kAt) ? 0 : dots + ((c & kDot) != 0);
  }
  if ((all & kAddressChar) == 0 || dots == 0) return {};
  return {dots <= 2 ? kMailKind : kPacketMailKind, raw_line.substr(start, stop - start)};
}

std::string_view cut_home(std::string_view raw_line, int link_pos) {
  if (link_pos <= 0 || static_cast<std::size_t>(link_pos) > raw_line.size()) {
    return {};
  }
  const std::string_view link = raw_line.substr(static_cast<std::size_t>(link_pos) - 1);
  return link.substr(0, link.find(' '));
}

KnownItems::KnownItems(const ItemSet& items, std::size_t most, std::size_t most_bytes) {
  const std::size_t count = std::min(items.size(), most);
  bits_ = 4;
  while ((std::size_t{1} << bits_) < 2 * count) ++bits_;
  slots_.assign(std::size_t{1} << bits_, Slot{0, 0});
  const std::size_t mask = slots_.size() - 1;
  items.for_each_item([&](std::uint32_t tag, std::string_view item) {
    if (count_ == count) return false;
    if (bytes_.size() + 2 + item.size() > most_bytes) return true;
    std::size_t i = tag >> (32 - bits_);
    while (slots_[i].at != 0) i = (i + 1) & mask;
    slots_[i] = {tag, static_cast<std::uint32_t>(bytes_.size() + 1)};
    const auto size = static_cast<std::uint16_t>(item.size());
    const char* const size_bytes = reinterpret_cast<const char*>(&size);
    bytes_.insert(bytes_.end(), size_bytes, size_bytes + 2);
    bytes_.insert(bytes_.end(), item.begin(), item.end());
    ++count_;
    return true;
  });
}

bool KnownItems::contains(std::string_view item, std::uint64_t hash) const {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = tag >> (32 - bits_);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.at == 0) return false;
    if (slot.tag != tag) continue;
    const char* const at = bytes_.data() + slot.at - 1;
    std::uint16_t size;
    std::memcpy(&size, at, 2);
    if (std::string_view(at + 2, size) == item) return true;
  }
}

// A copy that holds no more items than the newest (it met its limits), that
// would take the copies past their room together, or that could not get its
// memory, is not kept, and none is made after it.
void SiftShare::share(const ItemSet& items) {
  found_ = 0;
  try {
    auto copy = std::make_unique<KnownItems>(items, kMostItems, kMostBytes);
    if (copy->size() <= shared_ || kept_memory_ + copy->memory() > kKeptMemory) {
      full_ = true;
      return;
    }
    kept_.reserve(kept_.size() + 1);
    shared_ = copy->size();
    kept_memory_ += copy->memory();
    known_.store(copy.get(), std::memory_order_release);
    kept_.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    full_ = true;
  }
}

Harvester::Harvester(SeenRegister& seen, ReportWriter& report)
    : seen_(seen), report_(report) {}

template <typename Compose>
void Harvester::report_if_new(std::string_view item, std::uint64_t hash, Compose compose) {
  const ItemSet::Lookup where = seen_.seen_look_up(item, hash);
  if (where.found) {
    if (share_ != nullptr) share_->after_found(seen_.seen_items());
    return;
  }
  compose();
  report_.write_item(report_.writes_register_line() ? seen_.seen_index(item, where)
                                                    : seen_.seen_add(item, where));
  if (share_ != nullptr) share_->after_insert(seen_.seen_items());
}

// The record is composed before the register takes the item, and the
// register before the list, the page and the screen, so that a failure in
// between leaves no output ahead of the others. Where the report composes
// the three files' records on its thread, it writes them in that order too,
// after the register has taken the item into its index.
void Harvester::harvest_mail(std::string_view raw_line, const LineScan& scan,
                             MessageContext& context) {
  const MailAddress mail = cut_mail(raw_line, scan.at_pos);
  if (mail.kind.empty()) return;
  report_if_new(mail.address, seen_.hash_of(mail.address),
                [&] { report_.compose_mail_item(context, mail.kind, mail.address); });
}

void Harvester::harvest_home(std::string_view raw_line, const LineScan& scan,
                             MessageContext& context) {
  const std::string_view link = cut_home(raw_line, scan.link_pos);
  if (link.empty()) return;
  report_if_new(link, seen_.hash_of(link), [&] { report_.compose_home_item(context, link); });
}

void Harvester::harvest_noted(std::string_view raw_line, const LineNote& note,
                              MessageContext& context) {
  if (note.mail_size != 0) {
    const std::string_view address = raw_line.substr(note.mail_start, note.mail_size);
    const std::string_view kind = note.packet_mail ? kPacketMailKind : kMailKind;
    report_if_new(address, note.mail_hash,
                  [&] { report_.compose_mail_item(context, kind, address, note.mail_shape); });
  }
  if (note.home_size != 0) {
    const std::string_view link = raw_line.substr(note.home_start, note.home_size);
    report_if_new(link, note.home_hash,
                  [&] { report_.compose_home_item(context, link, note.home_shape); });
  }
}

bool sift_line(const void* share, std::string_view raw_line, const LineMarks& marks,
               LineNote& note) {
  LineScan scan;
  if (!note_line(raw_line, marks, note, scan)) return false;
  if (note.header == static_cast<int>(Header::sender) ||
      note.header == static_cast<int>(Header::subject)) {
    note.line_shape = item_shape(raw_line);
  }
  if (scan.list_line() || note.header != static_cast<int>(Header::none)) return true;
  const SiftShare& shared = *static_cast<const SiftShare*>(share);
  const KnownItems* const known = shared.known();
  const auto is_known = [known](std::string_view item, std::uint64_t hash) {
    return known != nullptr && known->contains(item, hash);
  };
  const MailAddress mail = cut_mail(raw_line, scan.at_pos);
  if (!mail.kind.empty()) {
    const std::uint64_t hash = item_hash(shared.key(), mail.address);
    if (!is_known(mail.address, hash)) {
      note.mail_start = static_cast<std::uint32_t>(mail.address.data() - raw_line.data());
      note.mail_size = static_cast<std::uint32_t>(mail.address.size());
      note.packet_mail = mail.kind == kPacketMailKind;
      note.mail_hash = hash;
      note.mail_shape = item_shape(mail.address);
    }
  }
  const std::string_view link = cut_home(raw_line, scan.link_pos);
  if (!link.empty()) {
    const std::uint64_t hash = item_hash(shared.key(), link);
    if (!is_known(link, hash)) {
      note.home_start = static_cast<std::uint32_t>(link.data() - raw_line.data());
      note.home_size = static_cast<std::uint32_t>(link.size());
      note.home_hash = hash;
      note.home_shape = item_shape(link);
    }
  }
  return note.mail_size != 0 || note.home_size != 0;
}

}  // namespace linksift
