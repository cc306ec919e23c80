// The few machine-word operations the scans need, the same on every compiler
// and byte order: the lowest set bit of a word, the byte order of loads, and
// a hint that memory is about to be written.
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

// Asks for the cache line at `p` to be made writable on this processor
// ahead of a store: a buffer that comes back from another thread has its
// lines held in that thread's cache, and a plain store would wait for each.
// Only a hint: it never faults, and where there is no such instruction it
// does nothing.
inline void prefetch_for_write(const void* p) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The prefetch for reading that the compiler's builtin gives here brings
  // the line shared, which the store must still claim.
  asm volatile("prefetchw (%0)" : : "r"(p));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 1, 3);
#else
  (void)p;
#endif
}

}  // namespace linksift
