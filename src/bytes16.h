// Sixteen bytes at a time: the few vector operations that the line reader,
// the marker scan and the page escaper use, for SSE2 (x86-64) and NEON
// (aarch64). LINKSIFT_BYTES16 is 1 where one of them is built; elsewhere,
// and in a build with LINKSIFT_NO_VECTOR defined, each of those places takes
// its plain byte-at-a-time path. Both paths must give the same results: the
// tests check each against a plain reference, on whichever path is built.

#ifndef LINKSIFT_BYTES16_H
#define LINKSIFT_BYTES16_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if !defined(LINKSIFT_NO_VECTOR) && defined(__SSE2__)
#define LINKSIFT_BYTES16 1
#define LINKSIFT_BYTES16_SSE2 1
#include <emmintrin.h>
#elif !defined(LINKSIFT_NO_VECTOR) && defined(__aarch64__) && defined(__ARM_NEON)
#define LINKSIFT_BYTES16 1
#define LINKSIFT_BYTES16_NEON 1
#include <arm_neon.h>
#else
#define LINKSIFT_BYTES16 0
#endif

namespace linksift {

// The path this build takes: "sse2", "neon" or "portable".
constexpr const char* vector_path() {
#if defined(LINKSIFT_BYTES16_SSE2)
  return "sse2";
#elif defined(LINKSIFT_BYTES16_NEON)
  return "neon";
#else
  return "portable";
#endif
}

#if LINKSIFT_BYTES16
namespace bytes16 {

// A comparison gives a lane of all ones where it holds and of zeros where it
// does not; and_, or_ and the masks take such lanes.
#if defined(LINKSIFT_BYTES16_SSE2)
using Bytes = __m128i;
inline Bytes load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Bytes splat(char c) { return _mm_set1_epi8(c); }
inline Bytes eq(Bytes a, Bytes b) { return _mm_cmpeq_epi8(a, b); }
inline Bytes or_(Bytes a, Bytes b) { return _mm_or_si128(a, b); }
inline Bytes and_(Bytes a, Bytes b) { return _mm_and_si128(a, b); }
// Lane by lane a + b, modulo 256.
inline Bytes add(Bytes a, Bytes b) { return _mm_add_epi8(a, b); }
// Lanes where a <= b, both read as unsigned.
inline Bytes less_equal(Bytes a, Bytes b) { return _mm_cmpeq_epi8(_mm_min_epu8(a, b), a); }
// Lanes whose byte is 0x80 or more.
inline Bytes high(Bytes a) { return _mm_cmplt_epi8(a, _mm_setzero_si128()); }
// Bit i is set where lane i is set.
inline unsigned mask(Bytes m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
// Bit 16k + i is set where lane i of the k-th is set.
inline std::uint64_t mask64(Bytes m0, Bytes m1, Bytes m2, Bytes m3) {
  return std::uint64_t{mask(m0)} | std::uint64_t{mask(m1)} << 16 |
         std::uint64_t{mask(m2)} << 32 | std::uint64_t{mask(m3)} << 48;
}
#else
using Bytes = uint8x16_t;
inline Bytes load(const char* p) { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p)); }
inline Bytes splat(char c) { return vdupq_n_u8(static_cast<std::uint8_t>(c)); }
inline Bytes eq(Bytes a, Bytes b) { return vceqq_u8(a, b); }
inline Bytes or_(Bytes a, Bytes b) { return vorrq_u8(a, b); }
inline Bytes and_(Bytes a, Bytes b) { return vandq_u8(a, b); }
inline Bytes add(Bytes a, Bytes b) { return vaddq_u8(a, b); }
inline Bytes less_equal(Bytes a, Bytes b) { return vcleq_u8(a, b); }
inline Bytes high(Bytes a) { return vreinterpretq_u8_s8(vshrq_n_s8(vreinterpretq_s8_u8(a), 7)); }
// Each lane keeps its own bit of a byte; pairwise sums then gather the bits,
// sixteen lanes into two bytes, sixty-four into eight.
inline Bytes lane_bits(Bytes m) {
  static const std::uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                         1, 2, 4, 8, 16, 32, 64, 128};
  return vandq_u8(m, vld1q_u8(kBits));
}
inline unsigned mask(Bytes m) {
  Bytes s = lane_bits(m);
  s = vpaddq_u8(s, s);
  s = vpaddq_u8(s, s);
  s = vpaddq_u8(s, s);
  return vgetq_lane_u16(vreinterpretq_u16_u8(s), 0);
}
inline std::uint64_t mask64(Bytes m0, Bytes m1, Bytes m2, Bytes m3) {
  const Bytes s01 = vpaddq_u8(lane_bits(m0), lane_bits(m1));
  const Bytes s23 = vpaddq_u8(lane_bits(m2), lane_bits(m3));
  Bytes s = vpaddq_u8(s01, s23);
  s = vpaddq_u8(s, s);
  return vgetq_lane_u64(vreinterpretq_u64_u8(s), 0);
}
#endif

// For the last bytes of a text, [from, size) with fewer than sixteen of
// them: the bits that `bits_of` gives for sixteen bytes, shifted so that bit
// 0 stands for the byte at `from`, and none for a byte past `size`. The
// sixteen bytes are the last of the text, or the text's last bytes in a
// block of NULs when it is shorter.
template <typename BitsOf>
unsigned last_bits(const char* text, std::size_t from, std::size_t size, BitsOf bits_of) {
  const std::size_t left = size - from;
  if (size >= 16) return bits_of(load(text + size - 16)) >> (16 - left);
  char block[16] = {};
  std::memcpy(block, text + from, left);
  return bits_of(load(block)) & ((1u << left) - 1);
}

}  // namespace bytes16
#endif

}  // namespace linksift

#endif  // LINKSIFT_BYTES16_H
