// The marker scan and the header classifier.

#include "analysis.h"

#include <cstddef>

namespace linksift {

std::string LineScan::to_string() const {
  return std::string(skip_line ? "skip" : "text") +
         " markers=" + std::to_string(marker_count) +
         " at=" + std::to_string(at_pos) + " link=" + std::to_string(link_pos);
}

namespace {

// A window of the line is taken only when at least two more characters
// follow its last one; a window that merely fits matches nothing.
bool window_is(std::string_view line, std::size_t index,
               std::string_view word) {
  return index + word.size() + 1 < line.size() &&
         line.compare(index, word.size(), word) == 0;
}

}  // namespace

// Implementation details: every position is tested independently, so
// occurrences may overlap. Only the bytes " ", "@", "H" and "W" can begin
// anything that is looked for, which lets the loop pass over the others.
void scan_markers(std::string_view upper_line, LineScan& scan,
                  MessageContext& context) {
  const std::size_t length = upper_line.size();
  for (std::size_t i = 0; i < length; ++i) {
    const int position = static_cast<int>(i) + 1;
    switch (upper_line[i]) {
      case ' ':
        if (window_is(upper_line, i, " > ") ||
            window_is(upper_line, i, " LINES ") ||
            window_is(upper_line, i, " BYTES ")) {
          ++scan.marker_count;
        }
        break;
      case '@':
        scan.at_pos = position;
        break;
      case 'H':
        if (window_is(upper_line, i, "HTTP://") ||
            window_is(upper_line, i, "HTTPS://")) {
          scan.link_pos = position;
        }
        break;
      case 'W':
        if (scan.link_pos == 0 && window_is(upper_line, i, "WWW.")) {
          scan.link_pos = position;
        }
        break;
      default:
        break;
    }
  }
  if (scan.marker_count == 3) {
    scan.skip_line = true;
    context.group_written = false;
  }
}

namespace {

enum class HeaderKind { subject, sender, other };

struct HeaderPrefix {
  std::string_view prefix;
  HeaderKind kind;
};

// The spaces are part of each prefix and must stand exactly as here.
constexpr HeaderPrefix kHeaderPrefixes[] = {
    {"SUBJ: ", HeaderKind::subject}, {"FROM: ", HeaderKind::sender},
    {" DE ", HeaderKind::other},     {"TO  : ", HeaderKind::other},
    {"TO:   ", HeaderKind::other},   {" TO ", HeaderKind::other},
    {"BID : ", HeaderKind::other},   {"READ: ", HeaderKind::other},
    {"SENT: ", HeaderKind::other},   {"PATH: ", HeaderKind::other},
};

}  // namespace

void classify_header(std::string_view raw_line, std::string_view upper_line,
                     LineScan& scan, MessageContext& context) {
  for (const HeaderPrefix& header : kHeaderPrefixes) {
    if (upper_line.substr(0, header.prefix.size()) != header.prefix) continue;
    scan.skip_line = true;
    if (header.kind == HeaderKind::subject) {
      context.subject_line.assign(raw_line);
      context.group_written = false;
    } else if (header.kind == HeaderKind::sender) {
      context.from_line.assign(raw_line);
      context.group_written = false;
    }
  }
}

}  // namespace linksift
