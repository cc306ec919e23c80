// Line analysis: the marker scan and the header classifier, and the records
// they fill. Pure functions over the raw line; what they look for is found in
// any letter case, as in the line's upper-cased copy (a to z folded only).
#pragma once

#include <string>
#include <string_view>

#include "text.h"

namespace linksift {

// What the analysis found in one input line; all zero for a fresh line.
// Positions are 1-based; 0 means none.
struct LineScan {
  bool skip_line = false;  // a header or list line: the harvesters leave it
  int marker_count = 0;    // occurrences of " > ", " LINES ", " BYTES "
  int at_pos = 0;          // the last "@"
  int link_pos = 0;        // where the web link begins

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

// Records the last "@", the link start and the list-line markers of the
// line. A line with exactly three markers is a list line: it is skipped and
// starts a new group.
void scan_markers(std::string_view raw_line, LineScan& scan, MessageContext& context);

// Marks header lines to be skipped and remembers the raw sender and subject
// lines; either of them starts a new group.
void classify_header(std::string_view raw_line, LineScan& scan, MessageContext& context);

}  // namespace linksift
