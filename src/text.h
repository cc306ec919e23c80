// Texts: byte strings in code page 437 or another of the capture's character
// sets, and the few byte rules the tool needs: upper-casing, the code charts
// and UTF-8. Nothing here consults a locale; every byte is handled as an
// unsigned value.
#pragma once

#include <algorithm>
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

// Writes the UTF-8 form of `code_point` (below 0x110000) to `out` and
// returns its size, 1 to 4 bytes.
std::size_t put_utf8(char32_t code_point, char* out);

// The character sets a capture's bytes may be in. Each takes the bytes below
// 0x80 as ASCII; the first four give every byte one character.
enum class Encoding : unsigned char { cp437, cp850, cp1252, latin1, utf8 };

// What stands for bytes that are no character of their set.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character of a text: its code point and the bytes it takes.
struct Decoded {
  char32_t code_point;
  std::size_t size;
};

// The character that begins at `text[at]` (REQUIRES: at < text.size()). A
// byte below 0x80 is the character of its value. In a single-byte set a
// byte 0x80 or above is what the set's code chart gives it; one the chart
// leaves unassigned (cp1252's 0x81, 0x8D, 0x8F, 0x90 and 0x9D) is U+FFFD. In
// UTF-8 a well-formed sequence is its character; else the maximal subpart of
// an ill-formed one (the longest start of a well-formed sequence there, at
// least one byte) is one U+FFFD, as the Unicode standard recommends.
Decoded decode_character(Encoding encoding, std::string_view text, std::size_t at);

// What a screen or the page shows for a character of the capture: a control
// character below U+0020 and U+007F as its code page 437 glyph (so that
// control bytes look alike in every set), the C1 controls U+0080 to U+009F
// as U+FFFD (no screen shows them), every other character as itself.
char32_t shown_code_point(char32_t code_point);

// Hands `text` in `encoding`, converted to UTF-8, to `put` (a pointer and a
// size), run by run: bytes below 0x80 as they are, every other character in
// its UTF-8 form, U+FFFD's for bytes that are none. The one conversion that
// both counts and writes a converted text.
template <typename Put>
void convert_to_utf8(Encoding encoding, std::string_view text, Put put) {
  std::size_t run = 0;  // start of the bytes that pass unchanged
  std::size_t i = 0;
  while (i < text.size()) {
    if (byte_at(text, i) < 0x80) {
      ++i;
      continue;
    }
    put(text.data() + run, i - run);
    const Decoded character = decode_character(encoding, text, i);
    char utf8[4];
    // The bound tells the compiler what put_utf8 guarantees.
    put(utf8, std::min(put_utf8(character.code_point, utf8), sizeof utf8));
    i += character.size;
    run = i;
  }
  put(text.data() + run, text.size() - run);
}

// True when every byte of `text` is below 0x80: the text is the same in
// every set, and its own UTF-8 form.
bool is_ascii(std::string_view text);

}  // namespace linksift
