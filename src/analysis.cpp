// The marker scan, the header classifier, and the step that joins them.

#include "analysis.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "bits.h"
#include "bytes16.h"

namespace linksift {

std::string LineScan::to_string() const {
  return std::string(skip_line ? "skip" : "text") +
         " markers=" + std::to_string(marker_count) +
         " at=" + std::to_string(at_pos) + " link=" + std::to_string(link_pos);
}

namespace {

// A word to find in any letter case: a byte matches a letter of the word
// when it is that letter in either case (only a to z fold), and any other
// byte only when it is equal. The word is compared as one 64-bit value of
// up to eight bytes: the case bit is set on both sides at the letters, and
// only there.
struct FoldedWord {
  std::size_t size = 0;       // 3 to 8 bytes
  std::uint64_t fold = 0;     // 0x20 at each letter of the word
  std::uint64_t pattern = 0;  // the word with its letters in lower case
  std::uint64_t mask = 0;     // 0xFF at each byte of the word

  constexpr FoldedWord() = default;
  constexpr FoldedWord(std::string_view word) : size(word.size()) {  // NOLINT: from literals
    for (std::size_t i = 0; i < size; ++i) {
      const auto b = static_cast<unsigned char>(word[i]);
      const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
      fold |= std::uint64_t{letter ? 0x20u : 0u} << (8 * i);
      pattern |= std::uint64_t{static_cast<unsigned char>(letter ? b | 0x20 : b)} << (8 * i);
      mask |= std::uint64_t{0xFF} << (8 * i);
    }
  }

  // True when `bytes` (byte i of the text in bits 8i to 8i + 7) begin with
  // the word in any letter case.
  constexpr bool begins(std::uint64_t bytes) const { return ((bytes & mask) | fold) == pattern; }
};

// True when each word has 3 to 8 bytes, which a compare takes as one value.
constexpr bool words_fit(const FoldedWord* words, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (words[i].size < 3 || words[i].size > 8) return false;
  }
  return true;
}

// The sizeof(T) bytes at `p`, which need not be aligned.
template <typename T>
inline std::uint64_t load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The `n` bytes at `p`, 3 <= n <= 8, as one value, byte i in bits 8i to
// 8i+7. On a little-endian machine from whole loads: overlapping loads agree
// where they overlap, so they can be joined with OR.
template <std::size_t n>
inline std::uint64_t load_bytes(const char* p) {
  static_assert(n >= 3 && n <= 8);
  if constexpr (!kLittleEndian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    return value;
  } else if constexpr (n == 8) {
    return load<std::uint64_t>(p);
  } else if constexpr (n >= 4) {
    return load<std::uint32_t>(p) | load<std::uint32_t>(p + n - 4) << (8 * (n - 4));
  } else {
    return load<std::uint16_t>(p) | load<std::uint16_t>(p + 1) << 8;
  }
}

constexpr FoldedWord kListArrow(" > ");
constexpr FoldedWord kListLines(" LINES ");
constexpr FoldedWord kListBytes(" BYTES ");
constexpr FoldedWord kHttp("HTTP://");
constexpr FoldedWord kHttps("HTTPS://");
constexpr FoldedWord kWww("WWW.");
constexpr FoldedWord kFinds[] = {kListArrow, kListLines, kListBytes, kHttp, kHttps, kWww};
static_assert(words_fit(kFinds, std::size(kFinds)));

// A window of the line is taken only when at least two more characters
// follow its last one; a window that merely fits matches nothing. The word
// is a template argument, so that its size is known where its bytes are
// loaded.
template <const FoldedWord& word>
inline bool window_is(std::string_view line, std::size_t index) {
  return index + word.size + 1 < line.size() &&
         word.begins(load_bytes<word.size>(line.data() + index));
}

// Tests the one position of the line at which the byte at `i` can complete
// a find. A link start is found from its ":" (four bytes after the start of
// "HTTP://", five after "HTTPS://"), which meets every start in ascending
// order of position.
inline void test_position(std::string_view line, std::size_t i, LineScan& scan) {
  switch (line[i]) {
    case ' ':
      scan.marker_count += window_is<kListArrow>(line, i) + window_is<kListLines>(line, i) +
                           window_is<kListBytes>(line, i);
      break;
    case '@':
      scan.at_pos = static_cast<int>(i) + 1;
      break;
    case ':':
      if (i >= 4 && window_is<kHttp>(line, i - 4)) scan.link_pos = static_cast<int>(i) - 3;
      if (i >= 5 && window_is<kHttps>(line, i - 5)) scan.link_pos = static_cast<int>(i) - 4;
      break;
    case 'W':
    case 'w':
      if (scan.link_pos == 0 && window_is<kWww>(line, i)) scan.link_pos = static_cast<int>(i) + 1;
      break;
    default:
      break;
  }
}

// Tests the marked positions of bytes `from` to `from` + `size` of the line,
// in ascending order; `marks` holds the marks of those bytes from byte 0.
inline void test_marked(std::string_view line, std::size_t from, std::size_t size,
                        const LineMarks& marks, LineScan& scan) {
  for (std::size_t i = 0; i < size; i += 64) {
    for (std::uint64_t bits = marks.window(i, size); bits != 0; bits &= bits - 1) {
      test_position(line, from + i + count_trailing_zeros(bits), scan);
    }
  }
}

// The marks of a block of 64 bytes. Every position of a find passes this
// test; a position that passes is tested again. Reads 66 bytes.
#if LINKSIFT_BYTES16
// Sixteen positions. Reads 18 bytes from `p`.
inline unsigned find_starts16(const char* p) {
  using namespace bytes16;
  const Bytes v0 = bytes16::load(p), v1 = bytes16::load(p + 1), v2 = bytes16::load(p + 2);
  const Bytes case_bit = splat(0x20);
  const Bytes f0 = or_(v0, case_bit), f1 = or_(v1, case_bit), f2 = or_(v2, case_bit);
  const auto is = [](Bytes v, char c) { return eq(v, splat(c)); };
  const Bytes after_space =
      or_(is(v1, '>'), or_(and_(is(f1, 'l'), is(f2, 'i')), and_(is(f1, 'b'), is(f2, 'y'))));
  const Bytes link = and_(is(v1, '/'), is(v0, ':'));
  const Bytes www = and_(is(f1, 'w'), is(f0, 'w'));
  return mask(or_(or_(is(v0, '@'), and_(is(v0, ' '), after_space)), or_(link, www)));
}

std::uint64_t mark_block(const char* block) {
  return std::uint64_t{find_starts16(block)} | std::uint64_t{find_starts16(block + 16)} << 16 |
         std::uint64_t{find_starts16(block + 32)} << 32 |
         std::uint64_t{find_starts16(block + 48)} << 48;
}
#else
std::uint64_t mark_block(const char* block) {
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
}
#endif

}  // namespace

void mark_find_starts(const char* blocks, std::size_t count, std::uint64_t* marks) {
  for (std::size_t w = 0; w < count; ++w) marks[w] = mark_block(blocks + 64 * w);
}

namespace {

// A line without marks (rare: one gathered across refills of the reader's
// buffer) is marked here, a piece at a time, in a copy that has after each
// piece the bytes a marker may read, as the reader's buffer has. Kept out of
// line: its copy would make every scan set up a large frame.
[[gnu::noinline]] void scan_unmarked_line(std::string_view line, LineScan& scan) {
  constexpr std::size_t kPiece = 16 * 64;
  char copy[kPiece + kMarkReach];
  std::uint64_t words[kPiece / 64 + 1];
  for (std::size_t from = 0; from < line.size(); from += kPiece) {
    const std::size_t size = std::min(kPiece, line.size() - from);
    const std::size_t blocks = (size + 63) / 64;
    const std::size_t read = 64 * blocks + kMarkReach;  // what the marker may read
    const std::size_t copied = std::min(read, line.size() - from);
    std::memcpy(copy, line.data() + from, copied);
    std::memset(copy + copied, 0, read - copied);
    mark_find_starts(copy, blocks, words);
    words[blocks] = 0;
    test_marked(line, from, size, LineMarks{words, 0}, scan);
  }
}

}  // namespace

// Implementation details: every position is tested independently, so
// occurrences may overlap. Few positions of a line can hold a find; the
// marks pick them out and only those are tested.
void scan_markers(std::string_view line, const LineMarks& marks, LineScan& scan) {
  if (marks.words == nullptr) {
    scan_unmarked_line(line, scan);
    return;
  }
  test_marked(line, 0, line.size(), marks, scan);
}

namespace {

// The header prefixes as words, in the order of kHeaderPrefixes.
struct HeaderWords {
  FoldedWord of[std::size(kHeaderPrefixes)];
  constexpr HeaderWords() {
    for (std::size_t i = 0; i < std::size(kHeaderPrefixes); ++i) of[i] = kHeaderPrefixes[i].text;
  }
};
constexpr HeaderWords kHeaderWords;
static_assert(words_fit(kHeaderWords.of, std::size(kHeaderWords.of)));

}  // namespace

// Implementation details: the first two bytes rule out most lines; the
// first eight bytes of the rest (a shorter line padded with NULs, which no
// prefix holds) are compared with each prefix.
Header classify_header(std::string_view raw_line) {
  if (!may_be_header(raw_line)) return Header::none;
  std::uint64_t bytes;
  if (raw_line.size() >= 8) {
    bytes = load_bytes<8>(raw_line.data());
  } else {
    char head[8] = {};
    std::memcpy(head, raw_line.data(), raw_line.size());
    bytes = load_bytes<8>(head);
  }
  for (std::size_t i = 0; i < std::size(kHeaderPrefixes); ++i) {
    if (kHeaderWords.of[i].begins(bytes)) return kHeaderPrefixes[i].header;
  }
  return Header::none;
}

// A forwarding line is told by the digit after its "R:", which no prefix
// can say.
Header classify_header(std::string_view raw_line, LineRules rules) {
  const Header header = classify_header(raw_line);
  if (header != Header::none || rules == LineRules::one_of_each) return header;
  for (const HeaderPrefix& prefix : kEveryItemHeaderPrefixes) {
    if (starts_with_folded(raw_line, prefix.text)) return prefix.header;
  }
  if (raw_line.size() >= 3 && starts_with_folded(raw_line, "R:") && raw_line[2] >= '0' &&
      raw_line[2] <= '9') {
    return Header::other;
  }
  return Header::none;
}

bool take_into_message(std::string_view raw_line, Header header, bool list_line,
                       MessageContext& context) {
  if (header == Header::sender) context.from_line.assign(raw_line);
  if (header == Header::subject) context.subject_line.assign(raw_line);
  if (list_line || header == Header::sender || header == Header::subject) {
    context.group_written = false;
  }
  return list_line || header != Header::none;
}

}  // namespace linksift
