// The page frame, group headers and entries, and the one page escaper.

#include "report.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bytes16.h"

namespace linksift {

namespace {

constexpr std::string_view kDashes =
    "-------------------------------------------------------------------------"
    "------";
static_assert(kDashes.size() == 79);
constexpr std::string_view kLineEnd = "\r\n";

// The page head: each row is written as a line, except where it continues.
struct PageRow {
  std::string_view text;
  bool ends_line;
};
constexpr PageRow kPageHead[] = {
    {"<HTML>", true},
    {"<HEAD>", true},
    {"<TITLE>ZEL447 AutoLinks</TITLE>", true},
    {"</HEAD>", true},
    {"<BODY>", true},
    {"<BODY BACKGROUND=\"data/back_normal.jpg\" BGCOLOR=\"#091A40\"", true},
    {" TEXT=\"#FFFFFF\" LINK=\"#DDDD00\"", false},
    {" ALINK=\"#FFFF00\" VLINK=\"#888800\">", true},
    {"</BODY>", true},
    {"<MENU>", true},
};
constexpr std::string_view kPageTail[] = {"</MENU>", "</HTML>"};

// The bits of the sixteen bytes whose byte needs an escape.
#if LINKSIFT_BYTES16
struct EscapesInBlock {
  unsigned operator()(bytes16::Bytes v) const {
    using namespace bytes16;
    // Outside 0x20 to 0x7E: v - 0x20 above 0x5E.
    const unsigned inside = mask(less_equal(add(v, splat('\xe0')), splat('\x5e')));
    // " and &, < and >: two pairs a bit apart.
    const Bytes markup = or_(eq(or_(v, splat('\x04')), splat('&')),
                             eq(or_(v, splat('\x02')), splat('>')));
    const unsigned bits = (~inside & 0xFFFFu) | mask(markup);
    if (bits == 0) return 0;
    // The control bytes that stay.
    const auto is = [v](char c) { return eq(v, splat(c)); };
    return bits & ~mask(or_(or_(is('\0'), is('\t')), or_(is('\n'), is('\r'))));
  }
};
#endif

// The first position from `i` on whose byte needs an escape; text.size()
// when there is none. A byte needs one when the page cannot take it as it
// is: & < > ", a control byte other than TAB, LF and CR (NUL never reaches
// the page: lines drop it), and DEL and every byte 0x80 to 0xFF.
inline std::size_t next_to_escape(std::string_view text, std::size_t i) {
#if LINKSIFT_BYTES16
  const EscapesInBlock escapes_in_block;
  const std::size_t size = text.size();
  for (; i + 16 <= size; i += 16) {
    const unsigned bits = escapes_in_block(bytes16::load(text.data() + i));
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  if (i >= size) return size;
  const unsigned bits = bytes16::last_bits(text.data(), i, size, escapes_in_block);
  return bits != 0 ? i + static_cast<std::size_t>(__builtin_ctz(bits)) : size;
#else
  const auto needs_escape = [](unsigned char b) {
    if (b < 0x20) return b != 0 && b != '\t' && b != '\n' && b != '\r';
    return b >= 0x7F || b == '&' || b == '<' || b == '>' || b == '"';
  };
  for (; i < text.size(); ++i) {
    if (needs_escape(byte_at(text, i))) break;
  }
  return i;
#endif
}

// What the page writes for each byte that needs an escape: the entity of
// & < > ", else the character reference of the byte's code page 437 glyph,
// "&#9786;" for 0x01.
struct PageEscapes {
  std::string_view of[256];
  char text[256][12] = {};

  PageEscapes() {
    for (int b = 0; b < 256; ++b) {
      const int n = std::snprintf(text[b], sizeof text[b], "&#%u;",
                                  static_cast<unsigned>(cp437_code_point(static_cast<unsigned char>(b))));
      of[b] = std::string_view(text[b], static_cast<std::size_t>(n));
    }
    of[static_cast<unsigned char>('&')] = "&amp;";
    of[static_cast<unsigned char>('<')] = "&lt;";
    of[static_cast<unsigned char>('>')] = "&gt;";
    of[static_cast<unsigned char>('"')] = "&quot;";
  }
};

// Built before the program's first line: the code page's glyphs are
// constants.
const PageEscapes kPageEscapes;

// Hands the page form of `text` to `put` (a pointer and a size), run by
// run, from its first byte to escape, `first`, on.
template <typename Put>
void escape_for_page(std::string_view text, std::size_t first, Put put) {
  std::size_t run = 0;  // start of the bytes that pass unchanged
  for (std::size_t i = first; i < text.size(); i = next_to_escape(text, i + 1)) {
    put(text.data() + run, i - run);
    const std::string_view escape = kPageEscapes.of[byte_at(text, i)];
    put(escape.data(), escape.size());
    run = i + 1;
  }
  put(text.data() + run, text.size() - run);
}

// Copies `bytes` to `at` and moves `at` past them.
void put(char*& at, std::string_view bytes) { at = put_bytes(at, bytes); }

// A text for the page: the text, where its first byte to escape stands
// (its size when none does), and the size of its page form.
struct PageText {
  std::string_view text;
  std::size_t first_escape;
  std::size_t size;

  explicit PageText(std::string_view of)
      : text(of), first_escape(next_to_escape(of, 0)), size(of.size()) {
    for (std::size_t i = first_escape; i < text.size(); i = next_to_escape(text, i + 1)) {
      size += kPageEscapes.of[byte_at(text, i)].size() - 1;
    }
  }
};

// Puts the page form of `text` at `at`.
void put_page_text(char*& at, const PageText& text) {
  if (text.first_escape == text.text.size()) {
    put(at, text.text);
    return;
  }
  escape_for_page(text.text, text.first_escape,
                  [&at](const char* bytes, std::size_t size) { put(at, {bytes, size}); });
}

// Puts the page form of `text` at `at` twice, with `between` between them:
// the text is escaped once.
void put_page_text_twice(char*& at, const PageText& text, std::string_view between) {
  char* const first = at;
  put_page_text(at, text);
  put(at, between);
  put(at, {first, text.size});
}

}  // namespace

void append_page_text(Text& out, std::string_view text) {
  escape_for_page(text, next_to_escape(text, 0),
                  [&out](const char* bytes, std::size_t size) { out.append(bytes, size); });
}

namespace {

// What link_target puts before the link: "http://" or nothing.
std::string_view link_target_prefix(std::string_view link) {
  if (starts_with_folded(link, "http://") || starts_with_folded(link, "https://")) return {};
  return "http://";
}

constexpr std::string_view kBreak = "<BR>";
constexpr std::string_view kLinkStart = "<A HREF=\"";
constexpr std::string_view kMailTo = "mailto:";
constexpr std::string_view kTargetEnd = "\">";
constexpr std::string_view kLinkEnd = "</A><BR>";
constexpr std::string_view kGroupStart = "<LI>";

constexpr std::string_view kGroupLead = "- ";
constexpr std::string_view kLead = "  ";

// The screen's lead of each kind's entry line: two blanks, then its label.
struct EntryLeads {
  Text of[std::size(kItemKinds)];
  EntryLeads() {
    for (const ItemKindRow& row : kItemKinds) {
      of[static_cast<std::size_t>(row.kind)] = Text(kLead) + Text(row.label);
    }
  }
};
const EntryLeads kEntryLeads;

}  // namespace

Text link_target(std::string_view link) { return Text(link_target_prefix(link)) + Text(link); }

ReportWriter::ReportWriter(TextChannels& channels, Console& console)
    : channels_(channels), console_(console) {}

void ReportWriter::write_head() {
  for (const PageRow& row : kPageHead) {
    if (row.ends_line) {
      channels_.write_line(kPageChannel, row.text);
    } else {
      channels_.write_text(kPageChannel, row.text);
    }
  }
}

void ReportWriter::write_tail() {
  for (std::string_view row : kPageTail) channels_.write_line(kPageChannel, row);
}

void ReportWriter::begin_item(MessageContext& context, std::size_t list_entry,
                              std::size_t page_entry) {
  screen_lines_ = 0;
  const std::string_view from = context.from_line;
  const std::string_view subject = context.subject_line;
  const bool header = !context.group_written;
  const PageText page_from(header ? from : std::string_view());
  const PageText page_subject(header ? subject : std::string_view());
  if (header) {
    list_entry += kDashes.size() + from.size() + subject.size() + 3 * kLineEnd.size();
    page_entry += kGroupStart.size() + page_from.size + page_subject.size +
                  2 * (kBreak.size() + kLineEnd.size());
  }
  list_begin_ = list_end_ = channels_.reserve_text(kListChannel, list_entry);
  page_begin_ = page_end_ = channels_.reserve_text(kPageChannel, page_entry);
  list_room_end_ = list_begin_ + list_entry;
  page_room_end_ = page_begin_ + page_entry;
  if (!header) return;
  context.group_written = true;

  put(list_end_, kDashes);
  put(list_end_, kLineEnd);
  put(page_end_, kGroupStart);
  for (const PageText* line : {&page_from, &page_subject}) {
    put(list_end_, line->text);
    put(list_end_, kLineEnd);
    put_page_text(page_end_, *line);
    put(page_end_, kBreak);
    put(page_end_, kLineEnd);
  }
  screen_[0] = {kGroupLead, from};
  screen_[1] = {kLead, subject};
  screen_lines_ = 2;
}

void ReportWriter::compose_item(MessageContext& context, const Item& item) {
  const ItemKindRow& row = kind_row(item.kind);
  const bool linked = row.page != PageForm::plain_text;
  // What stands before the item in a link's target; it needs no escape.
  const std::string_view target_prefix =
      row.page == PageForm::mailto_link ? kMailTo
      : row.page == PageForm::href_link ? link_target_prefix(item.text)
                                        : std::string_view();
  const PageText shown(item.text);
  const std::size_t page_line =
      row.label.size() +
      (linked ? kLinkStart.size() + target_prefix.size() + 2 * shown.size + kTargetEnd.size() +
                    kLinkEnd.size()
              : shown.size + kBreak.size()) +
      kLineEnd.size();
  begin_item(context, row.label.size() + item.text.size() + kLineEnd.size(), page_line);
  put(list_end_, row.label);
  put(list_end_, item.text);
  put(list_end_, kLineEnd);
  screen_[screen_lines_++] = {kEntryLeads.of[static_cast<std::size_t>(row.kind)], item.text};
  put(page_end_, row.label);
  if (linked) {
    put(page_end_, kLinkStart);
    put(page_end_, target_prefix);
    put_page_text_twice(page_end_, shown, kTargetEnd);
    put(page_end_, kLinkEnd);
  } else {
    put_page_text(page_end_, shown);
    put(page_end_, kBreak);
  }
  put(page_end_, kLineEnd);
}

void ReportWriter::write_item() {
  // The rooms were taken at the record's exact size.
  assert(list_end_ == list_room_end_ && page_end_ == page_room_end_);
  channels_.commit_text(kListChannel, static_cast<std::size_t>(list_end_ - list_begin_));
  channels_.commit_text(kPageChannel, static_cast<std::size_t>(page_end_ - page_begin_));
  for (int i = 0; i < screen_lines_; ++i) console_.log_joined(screen_[i].lead, screen_[i].text);
}

}  // namespace linksift
