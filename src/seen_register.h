// SeenRegister: the items reported in this run, in the register's file and
// in an index in memory, and those of earlier runs that the file holds.
#pragma once

#include <string_view>

#include "channels.h"
#include "item_hash.h"
#include "item_set.h"

namespace linksift {

// The register of the items reported in this run. Its file holds them,
// one line per item in report order; lookups are answered from an index in
// memory of exactly the items written there, and of those taken from the
// file as known, so a lookup costs the same however many items the run
// has reported, and whatever they are.
class SeenRegister {
 public:
  // `key` keys the index's hash; a run takes a fresh one.
  SeenRegister(TextChannels& channels, HashKey key);

  // Takes each line of the register's file, which the driver opened to
  // append, as an item reported before; empty lines are none. Raises the
  // file's failure to read, and std::bad_alloc. A file whose data ends at a
  // Ctrl-Z (an end-of-file mark that a copy in text mode adds) is refused:
  // the items added after the mark would never be read again.
  void take_known_items();
  // True when `item` was reported in this run or is known (exact bytes,
  // letter case significant).
  bool seen_contains(std::string_view item) const;
  // Writes `item` as one line to the register's file, which the driver
  // opened for output and keeps open for the whole run.
  void seen_add(std::string_view item);
  // The same pair with the item hashed and searched once: the look-up, and
  // the add of an item the look-up did not find (nothing added in between).
  ItemSet::Lookup seen_look_up(std::string_view item) const { return index_.look_up(item); }
  // The look-up of an item whose item_tag under the key the register was
  // made with is known.
  ItemSet::Lookup seen_look_up(std::string_view item, std::uint32_t tag) const {
    return index_.look_up(item, tag);
  }
  void seen_add(std::string_view item, const ItemSet::Lookup& where);

 private:
  TextChannels& channels_;
  ItemSet index_;
};

}  // namespace linksift
