// The seen-links register, the mail and link cut-outs, and the harvesters.

#include "harvest.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "line_reader.h"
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
  const std::uint64_t hash = item_hash(key_, item);
  const std::size_t slot = find_slot(item, tag_of(hash));
  return {hash, slot, marks()[slot] != 0};
}

// A grow moves every slot; the item's place is then searched again by the
// hash it has, which is not computed again. The table grows before the
// item is stored, so that a failure leaves the set as it was.
void ItemSet::insert(std::string_view item, const Lookup& where) {
  std::size_t at = where.slot;
  if (2 * (count_ + 1) > slot_count()) {
    grow();
    at = find_slot(item, tag_of(where.hash));
  }
  const std::uint32_t tag = tag_of(where.hash);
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

SeenRegister::SeenRegister(TextChannels& channels, HashKey key)
    : channels_(channels), index_(key) {}

bool SeenRegister::seen_contains(std::string_view item) const {
  return index_.contains(item);
}

void SeenRegister::seen_add(std::string_view item) { seen_add(item, index_.look_up(item)); }

void SeenRegister::seen_add(std::string_view item, const ItemSet::Lookup& where) {
  // Indexed first: the index may need memory, and a register line without
  // its list and page entries must not be left behind.
  index_.insert(item, where);
  const std::size_t size = item.size() + 2;
  char* const end = put_bytes(channels_.reserve_text(kRegisterChannel, size), item);
  end[0] = '\r';
  end[1] = '\n';
  channels_.commit_text(kRegisterChannel, size);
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
  return {dots <= 2 ? "E-" : "PR-", raw_line.substr(start, stop - start)};
}

std::string_view cut_home(std::string_view raw_line, int link_pos) {
  if (link_pos <= 0 || static_cast<std::size_t>(link_pos) > raw_line.size()) {
    return {};
  }
  const std::string_view link = raw_line.substr(static_cast<std::size_t>(link_pos) - 1);
  return link.substr(0, link.find(' '));
}

Harvester::Harvester(SeenRegister& seen, ReportWriter& report)
    : seen_(seen), report_(report) {}

template <typename Compose>
void Harvester::report_if_new(std::string_view item, Compose compose) {
  const ItemSet::Lookup where = seen_.seen_look_up(item);
  if (where.found) return;
  compose();
  seen_.seen_add(item, where);
  report_.write_item();
}

// The record is composed before the register takes the item, and the
// register before the list, the page and the screen, so that a failure in
// between leaves no output ahead of the others.
void Harvester::harvest_mail(std::string_view raw_line, const LineScan& scan,
                             MessageContext& context) {
  report_mail(cut_mail(raw_line, scan.at_pos), context);
}

void Harvester::report_mail(const MailAddress& mail, MessageContext& context) {
  if (mail.kind.empty()) return;
  report_if_new(mail.address,
                [&] { report_.compose_mail_item(context, mail.kind, mail.address); });
}

void Harvester::harvest_home(std::string_view raw_line, const LineScan& scan,
                             MessageContext& context) {
  report_home(cut_home(raw_line, scan.link_pos), context);
}

void Harvester::report_home(std::string_view link, MessageContext& context) {
  if (link.empty()) return;
  report_if_new(link, [&] { report_.compose_home_item(context, link); });
}

}  // namespace linksift
