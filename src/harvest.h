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
  std::size_t size() const { return count_; }
  // The most slots a lookup of a held item looks at.
  std::size_t longest_probe() const;

 private:
  // Sixteen bytes, so that a lookup touches one cache line of the table.
  struct Slot {
    std::uint64_t hash = 0;   // never 0 in a used slot
    std::uint64_t place = 0;  // offset in bytes_ << 16 | length (< 32768)
    bool used() const { return hash != 0; }
    std::size_t offset() const { return static_cast<std::size_t>(place >> 16); }
    std::size_t length() const { return static_cast<std::size_t>(place & 0xFFFF); }
  };

  // The slot holding `item`, or the empty slot where it belongs.
  std::size_t find_slot(std::string_view item, std::uint64_t hash) const;
  void grow();

  HashKey key_;
  std::vector<char> bytes_;
  std::vector<Slot> slots_;  // a power of two, at most half of them used
  std::size_t count_ = 0;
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
