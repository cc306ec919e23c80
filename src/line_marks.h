// Marks on the bytes of the capture's buffers, made by the line analysis as
// the line reader fills a buffer and handed back with each line read.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace linksift
