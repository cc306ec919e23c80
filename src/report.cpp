// The page frame, group headers and entries, and the one page escaper.

#include "report.h"

#include <cassert>
#include <cstdio>
#include <cstring>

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
unsigned escapes_in_block(bytes16::Bytes v) {
  using namespace bytes16;
  const auto is = [](Bytes v, char c) { return eq(v, splat(c)); };
  const Bytes markup = or_(or_(is(v, '&'), is(v, '<')), or_(is(v, '>'), is(v, '"')));
  // 0x7F and up, and the control bytes, less the four that stay.
  const Bytes outside = or_(less_equal(splat('\x7f'), v), less_equal(v, splat('\x1f')));
  const Bytes kept = or_(or_(is(v, '\0'), is(v, '\t')), or_(is(v, '\n'), is(v, '\r')));
  return mask(or_(markup, outside)) & ~mask(kept);
}
#endif

// The first position from `i` on whose byte needs an escape; text.size()
// when there is none. A byte needs one when the page cannot take it as it
// is: & < > ", a control byte other than TAB, LF and CR (NUL never reaches
// the page: lines drop it), and DEL and every byte 0x80 to 0xFF.
std::size_t next_to_escape(std::string_view text, std::size_t i) {
#if LINKSIFT_BYTES16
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

// What the page writes for each byte that needs an escape, built once: the
// entity of & < > ", else the character reference of the byte's code page
// 437 glyph, "&#9786;" for 0x01.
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

const PageEscapes& page_escapes() {
  static const PageEscapes escapes;
  return escapes;
}

// Hands the page form of `text` to `put` (a pointer and a size), run by
// run.
template <typename Put>
void escape_for_page(std::string_view text, Put put) {
  const PageEscapes& escapes = page_escapes();
  std::size_t run = 0;  // start of the bytes that pass unchanged
  for (std::size_t i = next_to_escape(text, 0); i < text.size(); i = next_to_escape(text, i + 1)) {
    put(text.data() + run, i - run);
    const std::string_view escape = escapes.of[byte_at(text, i)];
    put(escape.data(), escape.size());
    run = i + 1;
  }
  put(text.data() + run, text.size() - run);
}

// Copies `bytes` to `at` and moves `at` past them.
void put(char*& at, const char* bytes, std::size_t size) {
  if (size != 0) std::memcpy(at, bytes, size);
  at += size;
}
void put(char*& at, std::string_view bytes) { put(at, bytes.data(), bytes.size()); }

// The size of the page form of `text`.
std::size_t page_text_size(std::string_view text) {
  const PageEscapes& escapes = page_escapes();
  std::size_t size = text.size();
  for (std::size_t i = next_to_escape(text, 0); i < text.size(); i = next_to_escape(text, i + 1)) {
    size += escapes.of[byte_at(text, i)].size() - 1;
  }
  return size;
}

// Puts the page form of `text` at `at`.
void put_page_text(char*& at, std::string_view text) {
  escape_for_page(text, [&at](const char* bytes, std::size_t size) { put(at, bytes, size); });
}

// Puts the page form of `text` at `at` twice, with `between` between them:
// the text is escaped once.
void put_page_text_twice(char*& at, std::string_view text, std::string_view between) {
  char* const first = at;
  put_page_text(at, text);
  const std::size_t size = static_cast<std::size_t>(at - first);
  put(at, between);
  put(at, first, size);
}

}  // namespace

void append_page_text(Text& out, std::string_view text) {
  escape_for_page(text, [&out](const char* bytes, std::size_t size) { out.append(bytes, size); });
}

namespace {

// What link_target puts before the link: "http://" or nothing.
std::string_view link_target_prefix(std::string_view link) {
  if (starts_with_folded(link, "http://") || starts_with_folded(link, "https://")) return {};
  return "http://";
}

constexpr std::string_view kBreak = "<BR>";
constexpr std::string_view kLinkEnd = "</A><BR>";
constexpr std::string_view kTargetEnd = "\">";
constexpr std::string_view kGroupStart = "<LI>";
constexpr std::string_view kMailTarget = "<A HREF=\"mailto:";
constexpr std::string_view kHomeLink = "Home: <A HREF=\"";

constexpr std::string_view kGroupLead = "- ";
constexpr std::string_view kLead = "  ";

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
  if (header) {
    list_entry += kDashes.size() + from.size() + subject.size() + 3 * kLineEnd.size();
    page_entry += kGroupStart.size() + page_text_size(from) + page_text_size(subject) +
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
  for (const std::string_view line : {from, subject}) {
    put(list_end_, line);
    put(list_end_, kLineEnd);
    put_page_text(page_end_, line);
    put(page_end_, kBreak);
    put(page_end_, kLineEnd);
  }
  screen_[0] = {kGroupLead, from};
  screen_[1] = {kLead, subject};
  screen_lines_ = 2;
}

void ReportWriter::add_entry_line(std::string_view lead, std::string_view item) {
  put(list_end_, lead.substr(kLead.size()));
  put(list_end_, item);
  put(list_end_, kLineEnd);
  screen_[screen_lines_++] = {lead, item};
}

void ReportWriter::compose_mail_item(MessageContext& context, std::string_view mail_kind,
                                     std::string_view address) {
  const bool linked = mail_kind == "E-";
  const std::string_view lead = linked ? "  E-Mail: " : "  PR-Mail: ";
  const std::string_view label = lead.substr(kLead.size());
  const std::size_t shown = page_text_size(address);
  const std::size_t page_line =
      label.size() +
      (linked ? kMailTarget.size() + 2 * shown + kTargetEnd.size() + kLinkEnd.size()
              : shown + kBreak.size()) +
      kLineEnd.size();
  begin_item(context, label.size() + address.size() + kLineEnd.size(), page_line);
  add_entry_line(lead, address);
  put(page_end_, label);
  if (linked) {
    put(page_end_, kMailTarget);
    put_page_text_twice(page_end_, address, kTargetEnd);
    put(page_end_, kLinkEnd);
  } else {
    put_page_text(page_end_, address);
    put(page_end_, kBreak);
  }
  put(page_end_, kLineEnd);
}

void ReportWriter::compose_home_item(MessageContext& context, std::string_view link) {
  constexpr std::string_view lead = "  Home: ";
  // The target as link_target gives it; its prefix needs no escape.
  const std::string_view prefix = link_target_prefix(link);
  const std::size_t page_line = kHomeLink.size() + prefix.size() + 2 * page_text_size(link) +
                                kTargetEnd.size() + kLinkEnd.size() + kLineEnd.size();
  begin_item(context, lead.size() - kLead.size() + link.size() + kLineEnd.size(), page_line);
  add_entry_line(lead, link);
  put(page_end_, kHomeLink);
  put(page_end_, prefix);
  put_page_text_twice(page_end_, link, kTargetEnd);
  put(page_end_, kLinkEnd);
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
