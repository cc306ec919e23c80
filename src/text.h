// Texts: byte strings in code page 437, and the few byte rules the tool needs.
// Nothing here consults a locale; every byte is handled as an unsigned value.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace linksift {

// A text is a sequence of bytes, 0 to 32,767 of them in a line.
using Text = std::string;

inline unsigned char byte_at(std::string_view text, std::size_t index) {
  return static_cast<unsigned char>(text[index]);
}

// Copies `bytes` to `at` and returns the place after them; short texts, as
// most items are, without a call.
inline char* put_bytes(char* at, std::string_view bytes) {
  const char* from = bytes.data();
  const std::size_t n = bytes.size();
  if (n > 64) {
    std::memcpy(at, from, n);
  } else if (n >= 16) {
    // Blocks of sixteen from either end, overlapping in the middle.
    std::memcpy(at, from, 16);
    if (n > 32) {
      std::memcpy(at + 16, from + 16, 16);
      std::memcpy(at + n - 32, from + n - 32, 16);
    }
    std::memcpy(at + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(at, from, 8);
    std::memcpy(at + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(at, from, 4);
    std::memcpy(at + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) at[i] = from[i];
  }
  return at + n;
}

// Only a to z change; every other byte, 0x80 to 0xFF included, stays.
inline char upper_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<char>(b - ('a' - 'A')) : c;
}

// True when `text` begins with `prefix`, compared with a to z folded to A to Z
// on both sides (ASCII letters only).
bool starts_with_folded(std::string_view text, std::string_view prefix);

// The Unicode code point of the glyph that code page 437 shows for `b`
// (0x00 as a blank, 0x01 as a smiling face, 0x1B as a left arrow, ...).
char32_t cp437_code_point(unsigned char b);

// Appends the UTF-8 form of `code_point` to `out`.
void append_utf8(Text& out, char32_t code_point);

}  // namespace linksift
