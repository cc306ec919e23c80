// The page frame, group headers and entries, and the one page escaper.

#include "report.h"

#include <cstdio>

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

// True for a byte the page cannot take as it is: & < > ", a control byte
// other than TAB, LF and CR (NUL never reaches the page: lines drop it), and
// DEL and every byte 0x80 to 0xFF.
bool needs_escape(unsigned char b) {
  if (b < 0x20) return b != 0 && b != '\t' && b != '\n' && b != '\r';
  return b >= 0x7F || b == '&' || b == '<' || b == '>' || b == '"';
}

// The first position from `i` on whose byte needs an escape; text.size()
// when there is none.
std::size_t next_to_escape(std::string_view text, std::size_t i) {
#if LINKSIFT_BYTES16
  using namespace bytes16;
  const auto is = [](Bytes v, char c) { return eq(v, splat(c)); };
  const Bytes last_control = splat('\x1f');
  const Bytes del = splat('\x7f');
  for (; i + 16 <= text.size(); i += 16) {
    const Bytes v = load(text.data() + i);
    const Bytes markup = or_(or_(is(v, '&'), is(v, '<')), or_(is(v, '>'), is(v, '"')));
    // 0x7F and up, and the control bytes, less the four that stay.
    const Bytes outside = or_(less_equal(del, v), less_equal(v, last_control));
    const Bytes kept = or_(or_(is(v, '\0'), is(v, '\t')), or_(is(v, '\n'), is(v, '\r')));
    const unsigned bits = mask(or_(markup, outside)) & ~mask(kept);
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  for (; i < text.size(); ++i) {
    if (needs_escape(byte_at(text, i))) break;
  }
  return i;
}

// The character reference of each byte's code page 437 glyph, "&#9786;" for
// 0x01, built once.
struct GlyphReferences {
  std::string_view of[256];
  char text[256][12] = {};

  GlyphReferences() {
    for (int b = 0; b < 256; ++b) {
      const int n = std::snprintf(text[b], sizeof text[b], "&#%u;",
                                  static_cast<unsigned>(cp437_code_point(static_cast<unsigned char>(b))));
      of[b] = std::string_view(text[b], static_cast<std::size_t>(n));
    }
  }
};

const GlyphReferences& glyph_references() {
  static const GlyphReferences references;
  return references;
}

}  // namespace

void append_page_text(Text& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes that pass unchanged
  for (std::size_t i = next_to_escape(text, 0); i < text.size(); i = next_to_escape(text, i + 1)) {
    const unsigned char b = byte_at(text, i);
    const char* entity = nullptr;
    switch (b) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default:
        break;
    }
    out.append(text, run, i - run);
    run = i + 1;
    if (entity != nullptr) {
      out += entity;
    } else {
      out += glyph_references().of[b];
    }
  }
  out.append(text, run, text.size() - run);
}

namespace {

// What link_target puts before the link: "http://" or nothing.
std::string_view link_target_prefix(std::string_view link) {
  if (starts_with_folded(link, "http://") || starts_with_folded(link, "https://")) return {};
  return "http://";
}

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

Text& ReportWriter::next_screen_line() {
  Text& line = screen_[screen_lines_++];
  line.clear();
  return line;
}

void ReportWriter::begin_item(MessageContext& context) {
  list_.clear();
  page_.clear();
  screen_lines_ = 0;
  if (context.group_written) return;
  context.group_written = true;

  list_ += kDashes;
  list_ += kLineEnd;
  for (const Text* header : {&context.from_line, &context.subject_line}) {
    list_ += *header;
    list_ += kLineEnd;
  }
  page_ += "<LI>";
  for (const Text* header : {&context.from_line, &context.subject_line}) {
    append_page_text(page_, *header);
    page_ += "<BR>";
    page_ += kLineEnd;
  }
  next_screen_line() += "- ";
  screen_[0] += context.from_line;
  next_screen_line() += "  ";
  screen_[1] += context.subject_line;
}

void ReportWriter::compose_mail_item(MessageContext& context, std::string_view mail_kind,
                                     std::string_view address) {
  begin_item(context);
  Text& shown = next_screen_line();
  shown += "  ";
  shown += mail_kind;
  shown += "Mail: ";
  shown += address;
  list_.append(shown, 2, Text::npos);
  list_ += kLineEnd;

  page_ += mail_kind;
  page_ += "Mail: ";
  if (mail_kind == "E-") {
    page_ += "<A HREF=\"mailto:";
    append_page_text(page_, address);
    page_ += "\">";
    append_page_text(page_, address);
    page_ += "</A><BR>";
  } else {
    append_page_text(page_, address);
    page_ += "<BR>";
  }
  page_ += kLineEnd;
}

void ReportWriter::compose_home_item(MessageContext& context, std::string_view link) {
  begin_item(context);
  Text& shown = next_screen_line();
  shown += "  Home: ";
  shown += link;
  list_.append(shown, 2, Text::npos);
  list_ += kLineEnd;

  page_ += "Home: <A HREF=\"";
  // The target as link_target gives it; its prefix needs no escape.
  page_ += link_target_prefix(link);
  append_page_text(page_, link);
  page_ += "\">";
  append_page_text(page_, link);
  page_ += "</A><BR>";
  page_ += kLineEnd;
}

void ReportWriter::write_item() {
  channels_.write_text(kListChannel, list_);
  channels_.write_text(kPageChannel, page_);
  for (int i = 0; i < screen_lines_; ++i) console_.log_line(screen_[i]);
}

}  // namespace linksift
