// The kinds of item a run reports, each described once in kItemKinds: its
// label in the outputs and the form of its page entry. A new kind is a row
// here and the cut-out that finds it.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace linksift {

// What an item is; the number of its row in kItemKinds.
enum class ItemKind : unsigned char {
  internet_mail,  // an internet mail address
  radio_mail,     // a packet-radio mailbox address
  web_link,       // a link from "http://", "https://" or "www." on
};

// The page entry of an item, after its label.
enum class PageForm : unsigned char {
  mailto_link,  // <A HREF="mailto:ITEM">ITEM</A><BR>
  plain_text,   // ITEM<BR>
  // <A HREF="TARGET">ITEM</A><BR>, TARGET being the item with "http://"
  // before it unless it begins with "http://" or "https://" (any case).
  href_link,
};

struct ItemKindRow {
  ItemKind kind;
  // Before the item in its list line and its page line; on the screen after
  // a lead of two blanks.
  std::string_view label;
  PageForm page;
};

inline constexpr ItemKindRow kItemKinds[] = {
    {ItemKind::internet_mail, "E-Mail: ", PageForm::mailto_link},
    {ItemKind::radio_mail, "PR-Mail: ", PageForm::plain_text},
    {ItemKind::web_link, "Home: ", PageForm::href_link},
};

constexpr const ItemKindRow& kind_row(ItemKind kind) {
  return kItemKinds[static_cast<std::size_t>(kind)];
}

constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kItemKinds); ++i) {
    if (static_cast<std::size_t>(kItemKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "kItemKinds has the row of each kind at its number");

// An item cut out of a line: its kind and its bytes, a view into the line.
// An empty text means nothing was cut.
struct Item {
  ItemKind kind = ItemKind::internet_mail;
  std::string_view text;
};

}  // namespace linksift
