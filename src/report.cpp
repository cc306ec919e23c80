// The page frame, group headers and entries, and the one page escaper.

#include "report.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bits.h"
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
    if (bits != 0) return i + count_trailing_zeros(bits);
  }
  if (i >= size) return size;
  const unsigned bits = bytes16::last_bits(text.data(), i, size, escapes_in_block);
  return bits != 0 ? i + count_trailing_zeros(bits) : size;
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

}  // namespace

// What the page writes for each byte that needs an escape: the entity of
// & < > ", else the character reference of what the screen shows for the
// byte in the capture's set, "&#9786;" for 0x01, "&#252;" for code page
// 437's 0x81. In UTF-8 a byte 0x80 or above begins a sequence, which is
// decoded where it stands.
struct PageEscapes {
  std::string_view of[256];
  char text[256][12] = {};
  bool utf8;

  explicit PageEscapes(Encoding encoding) : utf8(encoding == Encoding::utf8) {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      const char32_t shown = b >= 0x80 && utf8
                                 ? kReplacementCharacter
                                 : shown_code_point(decode_character(encoding, {&byte, 1}, 0).code_point);
      const int n = std::snprintf(text[b], sizeof text[b], "&#%u;", static_cast<unsigned>(shown));
      of[b] = std::string_view(text[b], static_cast<std::size_t>(n));
    }
    of[static_cast<unsigned char>('&')] = "&amp;";
    of[static_cast<unsigned char>('<')] = "&lt;";
    of[static_cast<unsigned char>('>')] = "&gt;";
    of[static_cast<unsigned char>('"')] = "&quot;";
  }
};

namespace {

// Each set's escapes, built when a run first asks for them.
const PageEscapes& page_escapes(Encoding encoding) {
  switch (encoding) {
    case Encoding::cp437:
      break;
    case Encoding::cp850: {
      static const PageEscapes escapes(Encoding::cp850);
      return escapes;
    }
    case Encoding::cp1252: {
      static const PageEscapes escapes(Encoding::cp1252);
      return escapes;
    }
    case Encoding::latin1: {
      static const PageEscapes escapes(Encoding::latin1);
      return escapes;
    }
    case Encoding::utf8: {
      static const PageEscapes escapes(Encoding::utf8);
      return escapes;
    }
  }
  static const PageEscapes escapes(Encoding::cp437);
  return escapes;
}

// Writes "&#N;" for `code_point` to `out` (room for 11 bytes) and returns
// its size.
std::size_t put_reference(char32_t code_point, char* out) {
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + code_point % 10);
    code_point /= 10;
  } while (code_point != 0);
  std::size_t size = 0;
  out[size++] = '&';
  out[size++] = '#';
  while (n > 0) out[size++] = digits[--n];
  out[size++] = ';';
  return size;
}

// Hands the page form of `text` to `put` (a pointer and a size), run by
// run, from its first byte to escape, `first`, on.
template <typename Put>
void escape_for_page(std::string_view text, std::size_t first, const PageEscapes& escapes,
                     Put put) {
  std::size_t run = 0;  // start of the bytes that pass unchanged
  std::size_t i = first;
  while (i < text.size()) {
    put(text.data() + run, i - run);
    const unsigned char b = byte_at(text, i);
    if (b >= 0x80 && escapes.utf8) {
      const Decoded character = decode_character(Encoding::utf8, text, i);
      char reference[12];
      // The bound tells the compiler what put_reference guarantees.
      put(reference, std::min(put_reference(shown_code_point(character.code_point), reference),
                              sizeof reference));
      i += character.size;
    } else {
      const std::string_view escape = escapes.of[b];
      put(escape.data(), escape.size());
      ++i;
    }
    run = i;
    i = next_to_escape(text, i);
  }
  put(text.data() + run, text.size() - run);
}

// A text for the page: the text, where its first byte to escape stands
// (its size when none does), and the size of its page form, counted by the
// escaper itself.
struct PageText {
  std::string_view text;
  const PageEscapes& escapes;
  std::size_t first_escape;
  std::size_t size;

  PageText(std::string_view of, const PageEscapes& in)
      : text(of), escapes(in), first_escape(next_to_escape(of, 0)), size(of.size()) {
    if (first_escape == text.size()) return;
    size = 0;
    escape_for_page(text, first_escape, escapes, [this](const char*, std::size_t n) { size += n; });
  }
};

// A text for the list: its bytes as they are, or converted to UTF-8 from
// the capture's set, with the size of that form, counted by the converter
// itself.
struct ListText {
  std::string_view text;
  const Encoding* convert_from;  // null: the bytes as they are
  std::size_t size;

  ListText(std::string_view of, const Encoding* from)
      : text(of), convert_from(from), size(of.size()) {
    if (convert_from == nullptr) return;
    if (is_ascii(text)) {
      convert_from = nullptr;
      return;
    }
    size = 0;
    convert_to_utf8(*convert_from, text, [this](const char*, std::size_t n) { size += n; });
  }
};

// Where the bytes of a record go. The same routine puts a record into a
// ByteCount, to learn how much space it needs, and then into a BytePut over
// the space reserved at that size, so the space is always exactly as large
// as what is put there.
class ByteCount {
 public:
  void put(std::string_view bytes) { size_ += bytes.size(); }
  void put_page(const PageText& text) { size_ += text.size; }
  void put_list(const ListText& text) { size_ += text.size; }
  // The page form of `text`, then `between`, then the same page form again.
  void put_page_twice(const PageText& text, std::string_view between) {
    size_ += 2 * text.size + between.size();
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class BytePut {
 public:
  explicit BytePut(char* space) : at_(space) {}
  void put(std::string_view bytes) { at_ = put_bytes(at_, bytes); }
  void put_page(const PageText& text) {
    if (text.first_escape == text.text.size()) {
      put(text.text);
      return;
    }
    escape_for_page(text.text, text.first_escape, text.escapes,
                    [this](const char* bytes, std::size_t n) { put({bytes, n}); });
  }
  void put_list(const ListText& text) {
    if (text.convert_from == nullptr) {
      put(text.text);
      return;
    }
    convert_to_utf8(*text.convert_from, text.text,
                    [this](const char* bytes, std::size_t n) { put({bytes, n}); });
  }
  // The text is escaped once; its page form is then copied.
  void put_page_twice(const PageText& text, std::string_view between) {
    char* const first = at_;
    put_page(text);
    const auto size = static_cast<std::size_t>(at_ - first);
    put(between);
    put({first, size});
  }
  char* end() const { return at_; }

 private:
  char* at_;
};

}  // namespace

void append_page_text(Text& out, std::string_view text, Encoding encoding) {
  escape_for_page(text, next_to_escape(text, 0), page_escapes(encoding),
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

ReportWriter::ReportWriter(TextChannels& channels, Console& console, Encoding encoding,
                           bool list_in_utf8)
    : channels_(channels),
      console_(console),
      encoding_(encoding),
      list_from_(list_in_utf8 ? &encoding_ : nullptr),
      page_escapes_(page_escapes(encoding)) {}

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

namespace {

// What one record holds: the group header's lines when it has them, and
// the entry of an item.
struct Record {
  Record(const MessageContext& context, const Item& entry, const PageEscapes& escapes,
         const Encoding* list_from)
      : header(!context.group_written),
        from(header ? std::string_view(context.from_line) : std::string_view(), escapes),
        subject(header ? std::string_view(context.subject_line) : std::string_view(), escapes),
        row(kind_row(entry.kind)),
        item(entry.text),
        shown(item, escapes),
        list_from(from.text, list_from),
        list_subject(subject.text, list_from),
        list_item(item, list_from),
        target_prefix(row.page == PageForm::mailto_link ? kMailTo
                      : row.page == PageForm::href_link ? link_target_prefix(item)
                                                        : std::string_view()) {}

  bool header;
  PageText from;
  PageText subject;
  const ItemKindRow& row;
  std::string_view item;
  PageText shown;
  // The sender line, the subject line and the item in the list.
  ListText list_from;
  ListText list_subject;
  ListText list_item;
  std::string_view target_prefix;  // before the item in a link's target; needs no escape
};

// A record's lines in the list: the group header's dashes and lines, then
// the item after its label.
template <typename Out>
void put_list_record(Out& list, const Record& record) {
  if (record.header) {
    list.put(kDashes);
    list.put(kLineEnd);
    for (const ListText* line : {&record.list_from, &record.list_subject}) {
      list.put_list(*line);
      list.put(kLineEnd);
    }
  }
  list.put(record.row.label);
  list.put_list(record.list_item);
  list.put(kLineEnd);
}

// A record's lines in the page: the group's list entry with its header
// lines, then the item after its label, in its kind's page form.
template <typename Out>
void put_page_record(Out& page, const Record& record) {
  if (record.header) {
    page.put(kGroupStart);
    for (const PageText* line : {&record.from, &record.subject}) {
      page.put_page(*line);
      page.put(kBreak);
      page.put(kLineEnd);
    }
  }
  page.put(record.row.label);
  switch (record.row.page) {
    case PageForm::plain_text:
      page.put_page(record.shown);
      page.put(kBreak);
      break;
    case PageForm::mailto_link:
    case PageForm::href_link:
      page.put(kLinkStart);
      page.put(record.target_prefix);
      page.put_page_twice(record.shown, kTargetEnd);
      page.put(kLinkEnd);
      break;
  }
  page.put(kLineEnd);
}

}  // namespace

void ReportWriter::compose_item(MessageContext& context, const Item& item) {
  const Record record(context, item, page_escapes_, list_from_);
  ByteCount list_size, page_size;
  put_list_record(list_size, record);
  put_page_record(page_size, record);
  char* const list_space = channels_.reserve_text(kListChannel, list_size.size());
  char* const page_space = channels_.reserve_text(kPageChannel, page_size.size());
  list_size_ = list_size.size();
  page_size_ = page_size.size();
  BytePut list(list_space), page(page_space);
  put_list_record(list, record);
  put_page_record(page, record);
  assert(list.end() == list_space + list_size_ && page.end() == page_space + page_size_);

  screen_lines_ = 0;
  if (record.header) {
    context.group_written = true;
    screen_[screen_lines_++] = {kGroupLead, record.from.text};
    screen_[screen_lines_++] = {kLead, record.subject.text};
  }
  screen_[screen_lines_++] = {kEntryLeads.of[static_cast<std::size_t>(item.kind)], item.text};
}

void ReportWriter::write_item() {
  channels_.commit_text(kListChannel, list_size_);
  channels_.commit_text(kPageChannel, page_size_);
  for (int i = 0; i < screen_lines_; ++i) console_.log_joined(screen_[i].lead, screen_[i].text);
}

}  // namespace linksift
