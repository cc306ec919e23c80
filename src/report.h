// ReportWriter: the three outputs of a run in step with each other: the
// screen log, the text list and the HTML page (their channels in kRunFiles).
#pragma once

#include <string_view>

#include "analysis.h"
#include "channels.h"
#include "console.h"
#include "item_kind.h"
#include "text.h"

namespace linksift {

// Appends `text` from the capture, in `encoding`, to `out` so that it can
// only ever be text in the page, in element content and inside a quoted
// attribute: & < > " as entities; the control bytes 0x01 to 0x1F other than
// TAB, LF and CR, and DEL, as the reference of its code page 437 glyph (0x1B
// as "&#8592;", 0x7F as "&#8962;"); every character from 0x80 on as the
// reference of what shown_code_point gives for it ("&#65533;" for bytes that
// are no character). All other bytes are unchanged.
void append_page_text(Text& out, std::string_view text, Encoding encoding = Encoding::cp437);

// The address a link's HREF points at: the link itself when it begins with
// "http://" or "https://" in any letter case, otherwise "http://" + link, so
// that "www." links are not read as names of local files.
Text link_target(std::string_view link);

// The page's escape of each byte, for one character set.
struct PageEscapes;

class ReportWriter {
 public:
  // `encoding` is the capture's set, which the page decodes; with
  // `list_in_utf8` the list gets the capture's texts converted to UTF-8,
  // else their bytes as they are. The screen log's form is the console's.
  ReportWriter(TextChannels& channels, Console& console, Encoding encoding = Encoding::cp437,
               bool list_in_utf8 = false);

  void write_head();
  void write_tail();

  // An item goes out as one record: the header of its group when the group
  // has none yet (the sender and subject lines), then its entry, in the form
  // its kind's row of kItemKinds gives. The record is composed whole before
  // any of it is written; writing it gives the list its lines, then the page
  // its lines, and the screen log its lines last. A failure of the screen
  // log, or a stop while it waits, then leaves the list and the page
  // agreeing item for item. The record's list and page bytes are built in
  // the space the channels reserve for them, so composing may write out
  // earlier records. REQUIRES: item.text is not empty.
  void compose_item(MessageContext& context, const Item& item);
  // Writes the record composed last. REQUIRES: the context and the item it
  // was composed from are unchanged since.
  void write_item();

 private:
  // One line of the screen log: a lead of printable ASCII, then a text.
  struct ScreenLine {
    std::string_view lead;
    std::string_view text;
  };

  TextChannels& channels_;
  Console& console_;
  const Encoding encoding_;
  const Encoding* const list_from_;  // the set the list converts from; null for none
  const PageEscapes& page_escapes_;
  // The record composed last: the sizes of its list and page bytes in the
  // space reserved for them, and its screen lines.
  std::size_t list_size_ = 0;
  std::size_t page_size_ = 0;
  ScreenLine screen_[3];
  int screen_lines_ = 0;
};

}  // namespace linksift
