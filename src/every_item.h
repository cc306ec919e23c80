// The rules that take every web link and every mail address of a line, as a
// run asked for all of them reads each line that is not skipped (pure).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "item_kind.h"
#include "text.h"

namespace linksift {

// One item of a line: its kind and where its bytes lie, as indexes into the
// line. Its text is the local part `begin` to `local_end`, an "@" and the
// domain `domain` to `end`: without the blanks that a callsign's "@" may
// have on either side. Where the text lies in the line in one piece (every
// link, most addresses), `local_end` and `domain` are both `end`.
struct LineItem {
  ItemKind kind = ItemKind::web_link;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t local_end = 0;
  std::size_t domain = 0;

  bool in_one_piece() const { return local_end == end; }
  // The size of the item's text.
  std::size_t size() const { return in_one_piece() ? end - begin : local_end - begin + 1 + end - domain; }
};

// Appends the items of `line` to `items`, in the order of their first bytes:
// each link that begins at "http://", "https://" or "www." (any letter case)
// where the byte before is no letter, digit, "@", ".", "-" or "_", runs up to
// a blank, a control byte, "<", ">" or '"', and keeps more than its marker
// once its trailing punctuation and unmatched closing brackets are dropped;
// and each address at an "@" outside those links, with a local part of
// letters, digits and ". _ % + -" and a domain of letters, digits and ". - #"
// that holds a dot. Only ASCII letters and digits are letters and digits.
void find_every_item(std::string_view line, std::vector<LineItem>& items);

// Appends the text of `item`, an item of `line`, to `out`.
void append_item_text(std::string_view line, const LineItem& item, Text& out);

// True for a word that is a callsign in any letter case: a prefix of one or
// two letters, a digit and a letter, or a letter and a digit; then one
// digit; then one to four letters ("DB0ABC", "9A1ABC", "W1AW").
bool is_callsign(std::string_view word);

// The kind of an address by its domain: a packet-radio mailbox when the
// domain holds "#", or when its first label is a callsign and its last a
// continent code ("EU", "EURO", "NA", "NOAM", "SA", "SOAM", "AF", "AFR",
// "AS", "ASIA", "OC", "OCEA", any letter case); else an internet address.
ItemKind address_kind(std::string_view domain);

}  // namespace linksift
