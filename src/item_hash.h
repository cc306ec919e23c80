// The keyed hash of the register's items: SipHash-1-3 under a key drawn at
// each start, so that a capture cannot be built to make items collide.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "bits.h"

namespace linksift {

// The eight bytes at `p` as a little-endian number.
inline std::uint64_t load_little_endian(const char* p) {
  std::uint64_t word = 0;
  if constexpr (kLittleEndian) {
    std::memcpy(&word, p, 8);
  } else {
    for (int i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return word;
}

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash with `Compression` rounds per eight-byte word and `Final` rounds at
// the end, over `bytes` under `key` (the key's bytes are k0, then k1, each
// little-endian; words are read little-endian).
template <int Compression, int Final>
std::uint64_t sip_hash(const HashKey& key, std::string_view bytes) {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
  const auto rotate = [](std::uint64_t x, int by) { return (x << by) | (x >> (64 - by)); };
  const auto round = [&] {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  };
  const auto absorb = [&](std::uint64_t word) {
    v3 ^= word;
    for (int i = 0; i < Compression; ++i) round();
    v0 ^= word;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    absorb(load_little_endian(bytes.data() + i));
  }
  // The last word: the bytes left over and, in its top byte, the length.
  // They are the top bytes of the last eight, when there are eight.
  const std::size_t left = bytes.size() - whole;
  std::uint64_t last = 0;
  if (left != 0 && whole != 0) {
    last = load_little_endian(bytes.data() + bytes.size() - 8) >> (64 - 8 * left);
  } else {
    for (std::size_t i = 0; i < left; ++i) {
      last |= std::uint64_t{static_cast<unsigned char>(bytes[whole + i])} << (8 * i);
    }
  }
  absorb(last | std::uint64_t{bytes.size() & 0xFF} << 56);
  v2 ^= 0xFF;
  for (int i = 0; i < Final; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash of a register item.
inline std::uint64_t item_hash(const HashKey& key, std::string_view item) {
  return sip_hash<1, 3>(key, item);
}

// The tag of a register item: the top 32 bits of its hash, which is all of
// it that the register's index keeps and searches by.
inline std::uint32_t item_tag(const HashKey& key, std::string_view item) {
  return static_cast<std::uint32_t>(item_hash(key, item) >> 32);
}

// A key from the system's random source; should that source fail, from the
// clock and the addresses of this run, which a capture cannot foresee either.
HashKey fresh_hash_key();

}  // namespace linksift
