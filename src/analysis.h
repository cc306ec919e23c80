// Line analysis: the marker scan and the header classifier, which only
// report what they find in the raw line, and the one step that takes their
// findings into the message being read. What they look for is found in any
// letter case, as in the line's upper-cased copy (a to z folded only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "line_marks.h"
#include "text.h"

namespace linksift {

// What the analysis found in one input line; all zero for a fresh line.
// Positions are 1-based; 0 means none.
struct LineScan {
  bool skip_line = false;  // a header or list line: the harvesters leave it
  int marker_count = 0;    // occurrences of " > ", " LINES ", " BYTES "
  int at_pos = 0;          // the last "@"
  int link_pos = 0;        // where the web link begins

  // A list line holds exactly three markers.
  bool list_line() const { return marker_count == 3; }

  // One readable line, e.g. "skip markers=3 at=0 link=12".
  std::string to_string() const;
};

// The message being read, one for the whole run.
struct MessageContext {
  Text from_line;     // the last raw "FROM: " line, empty at start
  Text subject_line;  // the last raw "SUBJ: " line, empty at start
  bool group_written = false;  // the group header was written since the
                               // group began
};

// The header a line is, by its prefix.
enum class Header {
  none,     // an ordinary line
  sender,   // "FROM: "
  subject,  // "SUBJ: "
  other,    // any other header line, such as "BID : " or "PATH: "
};

// The header lines, by their prefix in any letter case; the blanks belong to
// each prefix and must stand exactly so. No prefix begins another, so a line
// matches at most one.
struct HeaderPrefix {
  std::string_view text;
  Header header;
};
inline constexpr HeaderPrefix kHeaderPrefixes[] = {
    {"SUBJ: ", Header::subject}, {"FROM: ", Header::sender}, {" DE ", Header::other},
    {" TO ", Header::other},     {"TO  : ", Header::other},  {"TO:   ", Header::other},
    {"BID : ", Header::other},   {"READ: ", Header::other},  {"SENT: ", Header::other},
    {"PATH: ", Header::other},
};

// Marks the positions of blocks at which a find of scan_markers can stand
// (a ByteMarker): an "@", a blank before ">", "LI" or "BY", a ":/", a "WW",
// in any letter case. A position whose find would reach past its line is
// never a find, so what lies after the line does not matter.
void mark_find_starts(const char* blocks, std::size_t count, std::uint64_t* marks);

// Records the marker count, the last "@" and the link start of the line;
// leaves `skip_line` as it is. Only the positions `marks` marks are looked
// at; a line without marks is marked here first.
void scan_markers(std::string_view raw_line, const LineMarks& marks, LineScan& scan);
// The same for a line without marks.
inline void scan_markers(std::string_view raw_line, LineScan& scan) {
  scan_markers(raw_line, LineMarks{}, scan);
}

// The rules a run reads its lines by: its own, one address and one link a
// line; or every item of a line (see find_every_item), where a forwarding
// line ("R:" and a digit) is a header line too and "SUBJECT: " a subject
// line like "SUBJ: ".
enum class LineRules : unsigned char { one_of_each, every_item };

// The header the line is, or Header::none.
Header classify_header(std::string_view raw_line);
// The same by `rules`.
Header classify_header(std::string_view raw_line, LineRules rules);

// The first two bytes of each header prefix, in any letter case: a
// superset test of classify_header for whoever must pass over lines fast.
struct HeaderStarts {
  // For each first byte, the second bytes of the headers that begin with
  // it, with the case bit 0x20 set; 0 where there are fewer than two.
  unsigned char second[256][2] = {};
  // False when three prefixes that begin with the same byte differ in the
  // next: the table would not hold them.
  bool holds_all = true;

  constexpr HeaderStarts() {
    for (const HeaderPrefix& prefix : kHeaderPrefixes) {
      const auto first = static_cast<unsigned char>(prefix.text[0]);
      const auto next = static_cast<unsigned char>(prefix.text[1] | 0x20);
      add(first, next);
      if (first >= 'A' && first <= 'Z') add(first + ('a' - 'A'), next);
    }
  }
  constexpr void add(unsigned first, unsigned char next) {
    unsigned char* slot = second[first];
    if (slot[0] == 0 || slot[0] == next) {
      slot[0] = next;
    } else if (slot[1] == 0 || slot[1] == next) {
      slot[1] = next;
    } else {
      holds_all = false;
    }
  }
};
inline constexpr HeaderStarts kHeaderStarts;
static_assert(kHeaderStarts.holds_all, "at most two second bytes after each first byte");

// False only for a line that classify_header finds to be no header, from
// the two bytes at its start `first` (whatever they are: the end of a short
// line, or bytes after it).
constexpr bool may_begin_header(const char* first) {
  const unsigned char* next = kHeaderStarts.second[static_cast<unsigned char>(first[0])];
  const auto folded = static_cast<unsigned char>(first[1] | 0x20);
  return next[0] == folded || next[1] == folded;
}

// The size of the shortest header prefix.
constexpr std::size_t shortest_header_prefix() {
  std::size_t shortest = kHeaderPrefixes[0].text.size();
  for (const HeaderPrefix& prefix : kHeaderPrefixes) {
    if (prefix.text.size() < shortest) shortest = prefix.text.size();
  }
  return shortest;
}
static_assert(shortest_header_prefix() >= 2, "may_begin_header reads two bytes of a header");

// The header lines that only a run that takes every item knows, beyond
// kHeaderPrefixes; a forwarding line, "R:" and a digit, is not among them.
inline constexpr HeaderPrefix kEveryItemHeaderPrefixes[] = {{"SUBJECT: ", Header::subject}};

// The lines that change the message must pass may_begin_header, by which
// lines are passed over unread; a forwarding line changes nothing.
constexpr bool every_item_headers_begin_as_headers() {
  for (const HeaderPrefix& prefix : kEveryItemHeaderPrefixes) {
    if (prefix.header != Header::other && !may_begin_header(prefix.text.data())) return false;
  }
  return true;
}
static_assert(every_item_headers_begin_as_headers(),
              "a sender or subject line of every item's rules is looked at");

// The same for a whole line.
inline bool may_be_header(std::string_view raw_line) {
  return raw_line.size() >= shortest_header_prefix() && may_begin_header(raw_line.data());
}

// True for a line in which the analyses can find nothing and that leaves
// the message as it is: no byte of it is a candidate (marked), and it does
// not begin as a header does. False for a line without marks.
inline bool line_has_no_candidates(std::string_view raw_line, const LineMarks& marks) {
  if (marks.words == nullptr || may_be_header(raw_line)) return false;
  for (std::size_t i = 0; i < raw_line.size(); i += 64) {
    if (marks.window(i, raw_line.size()) != 0) return false;
  }
  return true;
}

// The one place where a line changes the message, from what the analyses
// found in it: a sender or subject line is remembered as read; either of
// them, or a list line, starts a new group. True for a line to be skipped
// (a list or header line).
bool take_into_message(std::string_view raw_line, Header header, bool list_line,
                       MessageContext& context);

}  // namespace linksift
