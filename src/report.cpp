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
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#%u;",
                    static_cast<unsigned>(cp437_code_point(b)));
      out += reference;
    }
  }
  out.append(text, run, text.size() - run);
}

Text link_target(std::string_view link) {
  if (starts_with_folded(link, "http://") ||
      starts_with_folded(link, "https://")) {
    return Text(link);
  }
  return "http://" + Text(link);
}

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

void ReportWriter::write_group_header(MessageContext& context) {
  if (context.group_written) return;
  context.group_written = true;

  channels_.write_line(kListChannel, kDashes);
  channels_.write_text(kPageChannel, "<LI>");
  line_ = "- ";
  line_ += context.from_line;
  console_.log_line(line_);
  line_ = "  ";
  line_ += context.subject_line;
  console_.log_line(line_);
  channels_.write_line(kListChannel, context.from_line);
  channels_.write_line(kListChannel, context.subject_line);
  for (const Text* header : {&context.from_line, &context.subject_line}) {
    line_.clear();
    append_page_text(line_, *header);
    line_ += "<BR>";
    channels_.write_line(kPageChannel, line_);
  }
}

void ReportWriter::write_mail_entry(std::string_view mail_kind,
                                    std::string_view address) {
  line_ = "  ";
  line_ += mail_kind;
  line_ += "Mail: ";
  line_ += address;
  console_.log_line(line_);
  channels_.write_line(kListChannel, std::string_view(line_).substr(2));

  line_ = mail_kind;
  line_ += "Mail: ";
  if (mail_kind == "E-") {
    line_ += "<A HREF=\"mailto:";
    append_page_text(line_, address);
    line_ += "\">";
    append_page_text(line_, address);
    line_ += "</A><BR>";
  } else {
    append_page_text(line_, address);
    line_ += "<BR>";
  }
  channels_.write_line(kPageChannel, line_);
}

void ReportWriter::write_home_entry(std::string_view link) {
  line_ = "  Home: ";
  line_ += link;
  console_.log_line(line_);
  channels_.write_line(kListChannel, std::string_view(line_).substr(2));

  line_ = "Home: <A HREF=\"";
  append_page_text(line_, link_target(link));
  line_ += "\">";
  append_page_text(line_, link);
  line_ += "</A><BR>";
  channels_.write_line(kPageChannel, line_);
}

}  // namespace linksift
