// The marker scan and the header classifier.

#include "analysis.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace linksift {

std::string LineScan::to_string() const {
  return std::string(skip_line ? "skip" : "text") +
         " markers=" + std::to_string(marker_count) +
         " at=" + std::to_string(at_pos) + " link=" + std::to_string(link_pos);
}

namespace {

constexpr std::string_view kListMarkers[] = {" > ", " LINES ", " BYTES "};
constexpr std::string_view kLinkStarts[] = {"HTTP://", "HTTPS://"};
constexpr std::string_view kWebStart = "WWW.";

// A window of the line is taken only when at least two more characters
// follow its last one; a window that merely fits matches nothing.
bool window_is(std::string_view line, std::size_t index, std::string_view word) {
  return index + word.size() + 1 < line.size() && line.compare(index, word.size(), word) == 0;
}

// Tests the one position of the line at which the byte at `i` can complete
// a find. A link start is found from its ":" (four or five bytes after the
// start), which meets every start in ascending order of position.
inline void test_position(std::string_view line, std::size_t i, LineScan& scan) {
  switch (line[i]) {
    case ' ':
      for (std::string_view marker : kListMarkers) {
        if (window_is(line, i, marker)) ++scan.marker_count;
      }
      break;
    case '@':
      scan.at_pos = static_cast<int>(i) + 1;
      break;
    case ':':
      for (std::string_view start : kLinkStarts) {
        const std::size_t colon = start.find(':');
        if (i >= colon && window_is(line, i - colon, start)) {
          scan.link_pos = static_cast<int>(i - colon) + 1;
        }
      }
      break;
    case 'W':
      if (scan.link_pos == 0 && window_is(line, i, kWebStart)) {
        scan.link_pos = static_cast<int>(i) + 1;
      }
      break;
    default:
      break;
  }
}

#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;
constexpr std::size_t kBlockReach = kBlock + 3;

// The positions of a block at which a find can stand: "@", " >", " LI",
// " BY", "://" and "WWW.". Reads kBlockReach bytes from `p`.
inline unsigned candidates(const char* p) {
  const auto load = [p](int offset) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
  };
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i v0 = load(0), v1 = load(1), v2 = load(2), v3 = load(3);
  const __m128i after_space =
      _mm_or_si128(is(v1, '>'), _mm_or_si128(_mm_and_si128(is(v1, 'L'), is(v2, 'I')),
                                             _mm_and_si128(is(v1, 'B'), is(v2, 'Y'))));
  __m128i found = _mm_or_si128(is(v0, '@'), _mm_and_si128(is(v0, ' '), after_space));
  found = _mm_or_si128(found, _mm_and_si128(is(v0, ':'), _mm_and_si128(is(v1, '/'), is(v2, '/'))));
  found = _mm_or_si128(found, _mm_and_si128(_mm_and_si128(is(v0, 'W'), is(v1, 'W')),
                                            _mm_and_si128(is(v2, 'W'), is(v3, '.'))));
  return static_cast<unsigned>(_mm_movemask_epi8(found));
}
#endif

}  // namespace

// Implementation details: every position is tested independently, so
// occurrences may overlap. Few positions of a line can hold a find; the
// vector pass picks them out a block at a time and only those are tested.
void scan_markers(std::string_view upper_line, LineScan& scan, MessageContext& context) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + kBlockReach <= upper_line.size(); i += kBlock) {
    for (unsigned bits = candidates(upper_line.data() + i); bits != 0; bits &= bits - 1) {
      test_position(upper_line, i + static_cast<std::size_t>(__builtin_ctz(bits)), scan);
    }
  }
#endif
  for (; i < upper_line.size(); ++i) test_position(upper_line, i, scan);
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
