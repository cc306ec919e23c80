// ReportWriter: the three outputs of a run in step with each other: the
// screen log, the text list and the HTML page (their channels in kRunFiles).
#pragma once

#include <memory>
#include <string_view>

#include "analysis.h"
#include "channels.h"
#include "console.h"
#include "text.h"

namespace linksift {

// Appends `text` from the capture to `out` so that it can only ever be text
// in the page, in element content and inside a quoted attribute: & < > " as
// entities; the control bytes 0x01 to 0x1F other than TAB, LF and CR, and
// every byte 0x7F to 0xFF, as the reference of its code page 437 glyph
// (0x1B as "&#8592;", 0x7F as "&#8962;"). All other bytes are unchanged.
void append_page_text(Text& out, std::string_view text);

// The address a link's HREF points at: the link itself when it begins with
// "http://" or "https://" in any letter case, otherwise "http://" + link, so
// that "www." links are not read as names of local files.
Text link_target(std::string_view link);

// The shape of a text: of an item, or of a sender or subject line.
ItemShape item_shape(std::string_view text);

// What an item is reported as: a mail address written as a mailto: link
// ("E-"), a packet-radio address in plain text ("PR-"), or a home link.
enum class ItemKind : unsigned char { mail, packet_mail, home };

class ReportWriter {
 public:
  // Where the register, the list and the page are all written behind the
  // run, their records are composed on a thread of their own.
  ReportWriter(TextChannels& channels, Console& console);
  // Writes every record composed on the thread, as finish_records does,
  // but raises nothing: for a run that ends by a failure or a stop.
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  void write_head();
  void write_tail();

  // An item goes out as one record: the header of its group when the group
  // has none yet (the sender and subject lines), then its entry. The record
  // is composed whole before any of it is written; writing it gives the list
  // its lines, then the page its lines, and the screen log its lines last.
  // A failure of the screen log, or a stop while it waits, then leaves the
  // list and the page agreeing item for item. Where the thread composes
  // the register's, the list's and the page's bytes (and the screen's
  // lines, where the log is written behind), they follow later, in the
  // records' order, and are all handed on before the writer ends; a
  // failure of the screen log then leaves the three files agreeing, and
  // the log may hold fewer of their items.
  // `mail_kind` is "E-" (written as a mailto: link) or "PR-" (plain text).
  // The record's list and page bytes are built in the room the channels
  // give for them, so composing may write out earlier records.
  // `shape` is what is known of the item's bytes.
  void compose_mail_item(MessageContext& context, std::string_view mail_kind,
                         std::string_view address, ItemShape shape = {});
  void compose_home_item(MessageContext& context, std::string_view link, ItemShape shape = {});
  // Writes the record composed last. `kept` is the item's bytes as the
  // register keeps them, unchanged for as long as this writer lives.
  // REQUIRES: the context and the item it was composed from are unchanged
  // since. The three files' bytes may be composed later, on the thread,
  // and where the screen log is written behind, the screen's lines with
  // them; else the screen's lines are written here.
  void write_item(std::string_view kept);
  // Whether the record composed last has its register line written by this
  // writer, with its list and page bytes, on the thread: the register then
  // only takes the item into its index.
  bool writes_register_line() const { return pending_.behind; }
  // Hands every record to the register, the list and the page, and raises
  // the first failure of one of them that came up on the way: to be called
  // before a run ends without a failure. write_tail does it first.
  void finish_records();
  // Whether the three files' records are composed on a thread.
  bool composes_behind() const { return behind_ != nullptr; }

 private:
  class RecordsBehind;
  // One line of the screen log: a lead of printable ASCII, then a text.
  struct ScreenLine {
    std::string_view lead;
    std::string_view text;
    bool unbroken;  // the text is known to hold no CR and no LF
  };
  // The record composed last.
  struct Pending {
    ItemKind kind;
    ItemShape shape;
    const MessageContext* group;  // the context when the record has its group's header
    bool behind;  // the thread composes its bytes for the three files
    bool screen_behind;  // and its screen lines
  };

  // Composes the record of an item of `kind`: its screen lines, and its list
  // and page bytes unless the thread takes the record.
  void compose(MessageContext& context, ItemKind kind, std::string_view item, ItemShape shape);
  // The screen lines of the record composed last, for write_item to write.
  void set_screen_lines(const MessageContext& context, ItemKind kind, std::string_view item,
                        ItemShape shape);
  void set_screen_line(std::string_view lead, std::string_view text, bool unbroken);

  TextChannels& channels_;
  Console& console_;
  std::unique_ptr<RecordsBehind> behind_;
  Pending pending_{};
  // The list and page bytes composed here, in the rooms of their channels.
  char* list_begin_ = nullptr;
  char* page_begin_ = nullptr;
  std::size_t list_size_ = 0;
  std::size_t page_size_ = 0;
  ScreenLine screen_[3];
  int screen_lines_ = 0;
};

}  // namespace linksift
