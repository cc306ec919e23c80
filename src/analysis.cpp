// The marker scan and the header classifier.

#include "analysis.h"

#include <cstddef>
#include <cstring>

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

// A window of the line is taken only when at least two more characters
// follow its last one; a window that merely fits matches nothing. The word's
// length is known when compiling, so the comparison needs no call.
template <std::size_t N>
inline bool window_is(std::string_view line, std::size_t index, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  return index + n + 1 < line.size() && std::memcmp(line.data() + index, word, n) == 0;
}

// Tests the one position of the line at which the byte at `i` can complete
// a find. A link start is found from its ":" (four bytes after the start of
// "HTTP://", five after "HTTPS://"), which meets every start in ascending
// order of position.
inline void test_position(std::string_view line, std::size_t i, LineScan& scan) {
  switch (line[i]) {
    case ' ':
      scan.marker_count += window_is(line, i, " > ") + window_is(line, i, " LINES ") +
                           window_is(line, i, " BYTES ");
      break;
    case '@':
      scan.at_pos = static_cast<int>(i) + 1;
      break;
    case ':':
      if (i >= 4 && window_is(line, i - 4, "HTTP://")) scan.link_pos = static_cast<int>(i) - 3;
      if (i >= 5 && window_is(line, i - 5, "HTTPS://")) scan.link_pos = static_cast<int>(i) - 4;
      break;
    case 'W':
      if (scan.link_pos == 0 && window_is(line, i, "WWW.")) scan.link_pos = static_cast<int>(i) + 1;
      break;
    default:
      break;
  }
}

#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;
constexpr std::size_t kBlockReach = kBlock + 1;

// The positions of a block at which a find can stand, by their byte and the
// next: "@", " >", " L", " B", ":/" and "WW". Reads kBlockReach bytes.
inline unsigned candidates(const char* p) {
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i after_space = _mm_or_si128(is(v1, '>'), _mm_or_si128(is(v1, 'L'), is(v1, 'B')));
  const __m128i found = _mm_or_si128(
      _mm_or_si128(is(v0, '@'), _mm_and_si128(is(v0, ' '), after_space)),
      _mm_or_si128(_mm_and_si128(is(v0, ':'), is(v1, '/')), _mm_and_si128(is(v0, 'W'), is(v1, 'W'))));
  return static_cast<unsigned>(_mm_movemask_epi8(found));
}
#endif

}  // namespace

// Implementation details: every position is tested independently, so
// occurrences may overlap. Few positions of a line can hold a find; the
// vector pass picks them out a block at a time and only those are tested.
void scan_markers(const UpperLine& upper_line, LineScan& scan, MessageContext& context) {
  const std::string_view line = upper_line.view();
#if defined(__SSE2__)
  // The NULs after the line match nothing, so whole blocks can be read.
  static_assert(UpperLine::kPadding + 1 >= kBlockReach);
  for (std::size_t i = 0; i < line.size(); i += kBlock) {
    for (unsigned bits = candidates(upper_line.data() + i); bits != 0; bits &= bits - 1) {
      test_position(line, i + static_cast<std::size_t>(__builtin_ctz(bits)), scan);
    }
  }
#else
  for (std::size_t i = 0; i < line.size(); ++i) test_position(line, i, scan);
#endif
  if (scan.marker_count == 3) {
    scan.skip_line = true;
    context.group_written = false;
  }
}

namespace {

template <std::size_t N>
inline bool starts_with(std::string_view line, const char (&prefix)[N]) {
  return line.size() >= N - 1 && std::memcmp(line.data(), prefix, N - 1) == 0;
}

}  // namespace

// The spaces are part of each prefix and must stand exactly as here. The
// prefixes exclude each other, so at most one of them matches.
void classify_header(std::string_view raw_line, std::string_view upper_line, LineScan& scan,
                     MessageContext& context) {
  if (upper_line.size() < 4) return;
  switch (upper_line[0]) {
    case 'S':
      if (starts_with(upper_line, "SUBJ: ")) {
        scan.skip_line = true;
        context.subject_line.assign(raw_line);
        context.group_written = false;
      } else if (starts_with(upper_line, "SENT: ")) {
        scan.skip_line = true;
      }
      break;
    case 'F':
      if (starts_with(upper_line, "FROM: ")) {
        scan.skip_line = true;
        context.from_line.assign(raw_line);
        context.group_written = false;
      }
      break;
    case ' ':
      if (starts_with(upper_line, " DE ") || starts_with(upper_line, " TO ")) scan.skip_line = true;
      break;
    case 'T':
      if (starts_with(upper_line, "TO  : ") || starts_with(upper_line, "TO:   ")) scan.skip_line = true;
      break;
    case 'B':
      if (starts_with(upper_line, "BID : ")) scan.skip_line = true;
      break;
    case 'R':
      if (starts_with(upper_line, "READ: ")) scan.skip_line = true;
      break;
    case 'P':
      if (starts_with(upper_line, "PATH: ")) scan.skip_line = true;
      break;
    default:
      break;
  }
}

}  // namespace linksift
