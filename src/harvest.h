// Link harvesting: the cut-outs of a mail address and a web link (pure), the
// seen-links register, and the two harvesters that join them to the report.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "channels.h"
#include "item_hash.h"
#include "report.h"

namespace linksift {

// A set of byte strings: the items live one after the other in one block of
// memory, and an open-addressing table of their hashes points into it, so a
// lookup costs about two memory accesses however many items there are. The
// hash is keyed: items cannot be chosen to collide without the key, so the
// runs of used slots stay short whatever the items.
class ItemSet {
 public:
  explicit ItemSet(HashKey key);

  // Where an item stands: held, or the slot where it would go.
  struct Lookup {
    std::uint64_t hash;
    std::size_t slot;
    bool found;
  };

  bool contains(std::string_view item) const;
  // REQUIRES: !contains(item).
  void insert(std::string_view item);
  // The one hash of `item` and its place, for an insert without a second
  // search.
  Lookup look_up(std::string_view item) const;
  // REQUIRES: `where` is look_up(item), not found, and nothing was inserted
  // since.
  void insert(std::string_view item, const Lookup& where);
  std::size_t size() const { return starts_.size() - 1; }
  // The most slots a lookup of a held item looks at.
  std::size_t longest_probe() const;

 private:
  // Eight bytes, so that the table stays small and a run of slots shares a
  // cache line.
  struct Slot {
    std::uint32_t tag = 0;   // the hash's top 32 bits
    std::uint32_t item = 0;  // the item's number + 1; 0 in an empty slot
    bool used() const { return item != 0; }
  };

  // The first slot an item with hash tag `tag` may stand in: the tag's top
  // bits, so that a grow needs only the tags.
  std::size_t home(std::uint32_t tag) const {
    return static_cast<std::size_t>(tag) >> (32 - bits_);
  }
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::string_view item_at(std::size_t number) const {
    return {bytes_.data() + starts_[number], starts_[number + 1] - starts_[number]};
  }
  // The slot holding `item`, or the empty slot where it belongs.
  std::size_t find_slot(std::string_view item, std::uint32_t tag) const;
  void grow();

  HashKey key_;
  std::vector<char> bytes_;
  // Where each item begins in bytes_, and where the next would.
  std::vector<std::size_t> starts_;
  static constexpr unsigned kFirstBits = 12;
  unsigned bits_ = kFirstBits;
  std::vector<Slot> slots_;  // 2 ^ bits_ of them, at most half of them used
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
  void seen_add(std::string_view item, const ItemSet::Lookup& where);

 private:
  TextChannels& channels_;
  ItemSet index_;
};

// A cut-out mail address and its kind: "E-" for one or two dots after the
// last "@", "PR-" (a packet-radio mailbox) for three or more.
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

class Harvester {
 public:
  Harvester(SeenRegister& seen, ReportWriter& report);

  void harvest_mail(std::string_view raw_line, const LineScan& scan,
                    MessageContext& context);
  void harvest_home(std::string_view raw_line, const LineScan& scan,
                    MessageContext& context);

 private:
  // Reports `item` as a new one, with its record composed by `compose`,
  // unless it was reported before in this run.
  template <typename Compose>
  void report_if_new(std::string_view item, Compose compose);

  SeenRegister& seen_;
  ReportWriter& report_;
};

}  // namespace linksift
