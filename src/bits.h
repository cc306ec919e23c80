// The few machine-word operations the scans need, the same on every compiler
// and byte order: the lowest set bit of a word, and the byte order of loads.
#pragma once

#include <cstdint>

namespace linksift {

// The number of zero bits below the lowest set bit of `bits`.
// REQUIRES: bits != 0.
#if defined(__GNUC__) || defined(__clang__)
inline unsigned count_trailing_zeros(std::uint32_t bits) {
  return static_cast<unsigned>(__builtin_ctz(bits));
}
inline unsigned count_trailing_zeros(std::uint64_t bits) {
  return static_cast<unsigned>(__builtin_ctzll(bits));
}
#else
template <typename Word>
unsigned count_trailing_zeros_by_loop(Word bits) {
  unsigned count = 0;
  for (; (bits & 1u) == 0; bits >>= 1) ++count;
  return count;
}
inline unsigned count_trailing_zeros(std::uint32_t bits) {
  return count_trailing_zeros_by_loop(bits);
}
inline unsigned count_trailing_zeros(std::uint64_t bits) {
  return count_trailing_zeros_by_loop(bits);
}
#endif

// True where a word loaded from memory has its first byte lowest. Where the
// compiler does not say, false: the code for that order reads byte by byte
// and is right on either.
inline constexpr bool kLittleEndian =
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_WIN32)
    true;
#else
    false;
#endif

}  // namespace linksift
