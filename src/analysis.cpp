// The marker scan, the header classifier, and the step that joins them.

#include "analysis.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes16.h"

namespace linksift {

std::string LineScan::to_string() const {
  return std::string(skip_line ? "skip" : "text") +
         " markers=" + std::to_string(marker_count) +
         " at=" + std::to_string(at_pos) + " link=" + std::to_string(link_pos);
}

namespace {

// A word to find in any letter case, as it stands in the upper-cased line:
// a byte matches a letter of the word when it is that letter in either case
// (only a to z fold), and any other byte only when it is equal. The word is
// compared eight bytes at a time: the case bit is set on both sides at the
// letters, and only there.
template <std::size_t N>
struct FoldedWord {
  static constexpr std::size_t size = N - 1;
  static_assert(size <= 8, "a word is compared as one 64-bit value");
  std::uint64_t fold = 0;     // 0x20 at each letter of the word
  std::uint64_t pattern = 0;  // the word with its letters in lower case

  constexpr FoldedWord(const char (&word)[N]) {  // NOLINT: built from literals
    for (std::size_t i = 0; i < size; ++i) {
      const auto b = static_cast<unsigned char>(word[i]);
      const bool letter = b >= 'A' && b <= 'Z';
      fold |= std::uint64_t{letter ? 0x20u : 0u} << (8 * i);
      pattern |= std::uint64_t{static_cast<unsigned char>(letter ? b | 0x20 : b)} << (8 * i);
    }
  }
};

template <std::size_t N>
FoldedWord(const char (&)[N]) -> FoldedWord<N>;

// The sizeof(T) bytes at `p`, which need not be aligned.
template <typename T>
inline std::uint64_t load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The `n` bytes at `p` as one value, byte i in bits 8i to 8i+7 (the machine
// is little-endian), from whole loads: overlapping loads agree where they
// overlap, so they can be joined with OR.
template <std::size_t n>
inline std::uint64_t load_bytes(const char* p) {
  static_assert(n >= 3 && n <= 8);
  if constexpr (n == 8) return load<std::uint64_t>(p);
  if constexpr (n > 4) {
    return load<std::uint32_t>(p) | load<std::uint32_t>(p + n - 4) << (8 * (n - 4));
  }
  if constexpr (n == 4) return load<std::uint32_t>(p);
  return load<std::uint16_t>(p) | load<std::uint16_t>(p + 1) << 8;
}

// True when the bytes at `p` are `word` in any letter case.
// REQUIRES: word.size bytes are readable at `p`.
template <std::size_t N>
inline bool folded_equal(const char* p, const FoldedWord<N>& word) {
  return (load_bytes<FoldedWord<N>::size>(p) | word.fold) == word.pattern;
}

constexpr FoldedWord kListArrow = " > ";
constexpr FoldedWord kListLines = " LINES ";
constexpr FoldedWord kListBytes = " BYTES ";
constexpr FoldedWord kHttp = "HTTP://";
constexpr FoldedWord kHttps = "HTTPS://";
constexpr FoldedWord kWww = "WWW.";

// A window of the line is taken only when at least two more characters
// follow its last one; a window that merely fits matches nothing.
template <std::size_t N>
inline bool window_is(std::string_view line, std::size_t index, const FoldedWord<N>& word) {
  return index + word.size + 1 < line.size() && folded_equal(line.data() + index, word);
}

// Tests the one position of the line at which the byte at `i` can complete
// a find. A link start is found from its ":" (four bytes after the start of
// "HTTP://", five after "HTTPS://"), which meets every start in ascending
// order of position.
inline void test_position(std::string_view line, std::size_t i, LineScan& scan) {
  switch (line[i]) {
    case ' ':
      scan.marker_count += window_is(line, i, kListArrow) + window_is(line, i, kListLines) +
                           window_is(line, i, kListBytes);
      break;
    case '@':
      scan.at_pos = static_cast<int>(i) + 1;
      break;
    case ':':
      if (i >= 4 && window_is(line, i - 4, kHttp)) scan.link_pos = static_cast<int>(i) - 3;
      if (i >= 5 && window_is(line, i - 5, kHttps)) scan.link_pos = static_cast<int>(i) - 4;
      break;
    case 'W':
    case 'w':
      if (scan.link_pos == 0 && window_is(line, i, kWww)) scan.link_pos = static_cast<int>(i) + 1;
      break;
    default:
      break;
  }
}

// The plain path: tests every position from `from` to the line's end.
inline void test_positions(std::string_view line, std::size_t from, LineScan& scan) {
  for (std::size_t i = from; i < line.size(); ++i) test_position(line, i, scan);
}

#if LINKSIFT_BYTES16
constexpr std::size_t kBlock = 16;
constexpr std::size_t kBlockReach = kBlock + 2;

// The positions of a block at which a find can stand, in any letter case:
// "@", " >", " LI", " BY", and "://" and "WWW" where `exact`, else ":/" and
// "WW", a superset for fewer operations. Every position it gives is tested
// again. Reads 18 bytes from `p`.
template <bool exact>
inline unsigned find_starts16(const char* p) {
  using namespace bytes16;
  const Bytes v0 = bytes16::load(p), v1 = bytes16::load(p + 1), v2 = bytes16::load(p + 2);
  const Bytes case_bit = splat(0x20);
  const Bytes f0 = or_(v0, case_bit), f1 = or_(v1, case_bit), f2 = or_(v2, case_bit);
  const auto is = [](Bytes v, char c) { return eq(v, splat(c)); };
  const Bytes after_space =
      or_(is(v1, '>'), or_(and_(is(f1, 'l'), is(f2, 'i')), and_(is(f1, 'b'), is(f2, 'y'))));
  Bytes link = and_(is(v1, '/'), is(v0, ':'));
  Bytes www = and_(is(f1, 'w'), is(f0, 'w'));
  if constexpr (exact) {
    link = and_(is(v2, '/'), link);
    www = and_(is(f2, 'w'), www);
  }
  return mask(or_(or_(is(v0, '@'), and_(is(v0, ' '), after_space)), or_(link, www)));
}

// Tests position `start` + b of the line for every bit b set in `bits`, in
// ascending order.
inline void test_candidates(std::string_view line, std::size_t start, unsigned bits,
                            LineScan& scan) {
  for (; bits != 0; bits &= bits - 1) {
    test_position(line, start + static_cast<std::size_t>(__builtin_ctz(bits)), scan);
  }
}

// A line of at least a block's reach: whole blocks from the start, then the
// block whose reach ends with the line, with the positions already tested
// masked out. The two positions after it can only hold an "@".
inline void scan_long_line(std::string_view line, LineScan& scan) {
  std::size_t i = 0;
  for (; i + kBlockReach <= line.size(); i += kBlock) {
    test_candidates(line, i, find_starts16<true>(line.data() + i), scan);
  }
  const std::size_t last = line.size() - kBlockReach;
  if (i < last + kBlock) {
    const unsigned untested = find_starts16<true>(line.data() + last) & (~0u << (i - last));
    test_candidates(line, last, untested, scan);
  }
  for (i = line.size() - 2; i < line.size(); ++i) {
    if (line[i] == '@') scan.at_pos = static_cast<int>(i) + 1;
  }
}

// Copies `n` bytes, k <= n <= 2k, from `from` to `to` in two overlapping
// moves of k bytes.
template <std::size_t k>
inline void copy_overlapping(char* to, const char* from, std::size_t n) {
  std::memcpy(to, from, k);
  std::memcpy(to + n - k, from + n - k, k);
}

// A line of 4 bytes up to one short of a block's reach, looked at in a copy
// padded with NULs, which match nothing. The block holds the first 16
// positions; a 17th is tested on its own.
inline void scan_short_line(std::string_view line, LineScan& scan) {
  char block[2 * kBlock] = {};
  const std::size_t n = line.size();
  if (n >= 16) {
    copy_overlapping<16>(block, line.data(), n);
  } else if (n >= 8) {
    copy_overlapping<8>(block, line.data(), n);
  } else {
    copy_overlapping<4>(block, line.data(), n);
  }
  test_candidates(line, 0, find_starts16<true>(block), scan);
  test_positions(line, kBlock, scan);
}
#endif

}  // namespace

// Implementation details: the superset test of `find_starts16`, which every
// find's position passes.
namespace {

std::uint64_t mark_block(const char* block) {
#if LINKSIFT_BYTES16
  return std::uint64_t{find_starts16<false>(block)} |
         std::uint64_t{find_starts16<false>(block + 16)} << 16 |
         std::uint64_t{find_starts16<false>(block + 32)} << 32 |
         std::uint64_t{find_starts16<false>(block + 48)} << 48;
#else
  std::uint64_t marks = 0;
  for (int k = 0; k < 64; ++k) {
    const auto b1 = static_cast<unsigned char>(block[k + 1]);
    const auto f1 = static_cast<unsigned char>(b1 | 0x20);
    bool found = false;
    switch (block[k]) {
      case '@':
        found = true;
        break;
      case ' ': {
        const auto f2 = static_cast<unsigned char>(block[k + 2] | 0x20);
        found = b1 == '>' || (f1 == 'l' && f2 == 'i') || (f1 == 'b' && f2 == 'y');
        break;
      }
      case ':':
        found = b1 == '/';
        break;
      case 'W':
      case 'w':
        found = f1 == 'w';
        break;
      default:
        break;
    }
    marks |= std::uint64_t{found} << k;
  }
  return marks;
#endif
}

void mark_blocks(const char* blocks, std::size_t count, std::uint64_t* marks) {
  for (std::size_t w = 0; w < count; ++w) marks[w] = mark_block(blocks + 64 * w);
}

}  // namespace

void mark_find_starts(const char* blocks, std::size_t count, std::uint64_t* marks) {
  mark_blocks(blocks, count, marks);
}

// Implementation details: the marks of up to 64 bytes of the line at a time,
// each set bit tested in ascending order.
void scan_markers(std::string_view line, const LineMarks& marks, LineScan& scan) {
  if (marks.words == nullptr) {
    scan_markers(line, scan);
    return;
  }
  for (std::size_t i = 0; i < line.size(); i += 64) {
    for (std::uint64_t bits = marks.window(i, line.size()); bits != 0; bits &= bits - 1) {
      test_position(line, i + static_cast<std::size_t>(__builtin_ctzll(bits)), scan);
    }
  }
}

// Implementation details: every position is tested independently, so
// occurrences may overlap. Few positions of a line can hold a find; a vector
// pass picks them out a block at a time and only those are tested. A line
// under four bytes can hold only an "@" and takes the plain path.
void scan_markers(std::string_view line, LineScan& scan) {
#if LINKSIFT_BYTES16
  if (line.size() >= kBlockReach) {
    scan_long_line(line, scan);
    return;
  }
  if (line.size() >= 4) {
    scan_short_line(line, scan);
    return;
  }
#endif
  test_positions(line, 0, scan);
}

namespace {

template <std::size_t N>
inline bool starts_with(std::string_view line, const FoldedWord<N>& prefix) {
  return line.size() >= prefix.size && folded_equal(line.data(), prefix);
}

// The spaces are part of each prefix and must stand exactly as here.
constexpr FoldedWord kSubject = "SUBJ: ";
constexpr FoldedWord kSender = "FROM: ";
constexpr FoldedWord kDe = " DE ";
constexpr FoldedWord kTo = " TO ";
constexpr FoldedWord kToColon = "TO  : ";
constexpr FoldedWord kToWide = "TO:   ";
constexpr FoldedWord kBid = "BID : ";
constexpr FoldedWord kRead = "READ: ";
constexpr FoldedWord kSent = "SENT: ";
constexpr FoldedWord kPath = "PATH: ";

}  // namespace

// The prefixes exclude each other, so at most one of them matches; the
// first byte tells which ones can.
Header classify_header(std::string_view raw_line) {
  if (raw_line.size() < 4) return Header::none;
  const auto is = [&](const auto& prefix) { return starts_with(raw_line, prefix); };
  switch (upper_byte(raw_line[0])) {
    case 'S':
      if (is(kSubject)) return Header::subject;
      return is(kSent) ? Header::other : Header::none;
    case 'F':
      return is(kSender) ? Header::sender : Header::none;
    case ' ':
      return is(kDe) || is(kTo) ? Header::other : Header::none;
    case 'T':
      return is(kToColon) || is(kToWide) ? Header::other : Header::none;
    case 'B':
      return is(kBid) ? Header::other : Header::none;
    case 'R':
      return is(kRead) ? Header::other : Header::none;
    case 'P':
      return is(kPath) ? Header::other : Header::none;
    default:
      return Header::none;  // no header begins so
  }
}

namespace {

// Takes a scanned line into the message.
void take_line(std::string_view raw_line, LineScan& scan, MessageContext& context) {
  const Header header = classify_header(raw_line);
  scan.skip_line = scan.list_line() || header != Header::none;
  if (header == Header::sender) context.from_line.assign(raw_line);
  if (header == Header::subject) context.subject_line.assign(raw_line);
  if (scan.list_line() || header == Header::sender || header == Header::subject) {
    context.group_written = false;
  }
}

}  // namespace

LineScan analyse_line(std::string_view raw_line, MessageContext& context) {
  LineScan scan;
  scan_markers(raw_line, scan);
  take_line(raw_line, scan, context);
  return scan;
}

void analyse_line(std::string_view raw_line, const LineMarks& marks, MessageContext& context,
                  LineScan& scan) {
  scan_markers(raw_line, marks, scan);
  take_line(raw_line, scan, context);
}

}  // namespace linksift
