// Marks on the bytes of the capture's buffers, made by the line analysis as
// the line reader fills a buffer and handed back with each line read; and
// what a look at a line ahead of its turn found in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace linksift {

// Marks bytes of a filled buffer for whoever reads its lines: bit k of
// marks[w] is the mark of byte k of the 64 bytes at blocks + 64 * w, for w
// below `count`. It may read up to kMarkReach bytes past the last block; the
// bytes past the data filled are of no line, so their marks, and marks that
// depend on them, stand for nothing.
using ByteMarker = void (*)(const char* blocks, std::size_t count, std::uint64_t* marks);
inline constexpr std::size_t kMarkReach = 128;

// The marks of one line's bytes: bit `first` + i of `words` (bit b of word
// b / 64 at bit b % 64) is the mark of byte i of the line. A line without
// marks (`words` null) was gathered across refills or from special bytes;
// every byte of it must be taken as marked. The word after the one that
// holds the mark of the line's last byte can be read too.
struct LineMarks {
  const std::uint64_t* words = nullptr;
  std::size_t first = 0;

  // The marks of bytes i to i + 63 of the line, of its first `size` bytes
  // only. REQUIRES: words is set and i < size.
  std::uint64_t window(std::size_t i, std::size_t size) const {
    const std::size_t bit = first + i;
    const std::uint64_t* at = words + bit / 64;
    const unsigned shift = bit % 64;
    // The second word moves up by 64 - shift, in two steps so that no shift
    // is by 64.
    const std::uint64_t bits = at[0] >> shift | (at[1] << 1) << (63 - shift);
    const std::size_t left = size - i;
    return bits & (~std::uint64_t{0} >> (64 - (left < 64 ? left : 64)));
  }
};

// What a record needs to know of a text's bytes, found ahead of the record
// (on the thread that sifts its line): whether the page takes the text as
// it is, and whether it holds no CR and no LF. A text of unknown shape is
// looked at when its record is composed.
struct ItemShape {
  bool page_plain = false;
  bool unbroken = false;
};

// What the sifter of a reader noted of a line ahead of its turn, for
// whoever takes the line: the findings of the line analysis and the items
// the harvest cuts from it.
struct LineNote {
  int header = 0;        // the header the line is, as a number
  int marker_count = 0;
  // Each item as where it begins in the line and its size (0: none), with
  // its hash; a packet-radio address or another.
  std::uint32_t mail_start = 0;
  std::uint32_t mail_size = 0;
  std::uint32_t home_start = 0;
  std::uint32_t home_size = 0;
  std::uint64_t mail_hash = 0;
  std::uint64_t home_hash = 0;
  bool packet_mail = false;
  // The shape of each item, and of a sender or subject line the whole line's.
  ItemShape mail_shape;
  ItemShape home_shape;
  ItemShape line_shape;
};

// Looks at a line ahead of its turn, perhaps on another thread, with the
// marks of its bytes: true for a line that matters to whoever takes the
// lines, with what it found in `note`; false for one that may be passed over
// like a line without marks. It depends on nothing but its arguments, of
// which `context` is the one given with it, and is never changed.
using LineSifter = bool (*)(const void* context, std::string_view line, const LineMarks& marks,
                            LineNote& note);
// The starts of the lines to be looked at though none of their bytes is
// marked, by their first two bytes: for each first byte, up to two second
// bytes, a to z in lower case standing for both cases; 0 where there are
// fewer than two.
struct LineStarts {
  unsigned char second[256][2] = {};

  constexpr void add(unsigned first, unsigned char next) {
    unsigned char* slot = second[first];
    if (slot[0] == 0) {
      slot[0] = next;
    } else if (slot[0] != next) {
      slot[1] = next;
    }
  }
  // True for a line whose first two bytes are at `first`, whatever they
  // are (the end of a short line, or bytes after it).
  bool begins(const char* first) const {
    const unsigned char* next = second[static_cast<unsigned char>(first[0])];
    // A letter folds to lower case, a blank stays itself; no byte becomes 0.
    const auto folded = static_cast<unsigned char>(first[1] | 0x20);
    return next[0] == folded || next[1] == folded;
  }
};

}  // namespace linksift
