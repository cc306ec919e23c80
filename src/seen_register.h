// SeenRegister: the items reported in this run, in the register's file and
// in an index in memory.
#pragma once

#include <string_view>

#include "channels.h"
#include "item_hash.h"
#include "item_set.h"

namespace linksift {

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

}  // namespace linksift
