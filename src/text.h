// Texts: byte strings in code page 437, and the few byte rules the tool needs.
// Nothing here consults a locale; every byte is handled as an unsigned value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linksift {

// A text is a sequence of bytes, 0 to 32,767 of them in a line.
using Text = std::string;

inline unsigned char byte_at(std::string_view text, std::size_t index) {
  return static_cast<unsigned char>(text[index]);
}

// Only a to z change; every other byte, 0x80 to 0xFF included, stays.
inline char upper_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<char>(b - ('a' - 'A')) : c;
}

// Makes `upper` the upper-cased copy of `raw`.
void upper_into(std::string_view raw, Text& upper);

// The upper-cased copy of a line (a to z mapped to A to Z, same length, so a
// position in one is a position in the other). In memory it is followed by
// kPadding NUL bytes, so that the line can be scanned in whole blocks; its
// storage is reused from line to line.
class UpperLine {
 public:
  static constexpr std::size_t kPadding = 32;

  UpperLine() : bytes_(kPadding, '\0') {}
  explicit UpperLine(std::string_view raw) : UpperLine() { assign(raw); }

  void assign(std::string_view raw);
  std::string_view view() const { return {bytes_.data(), size_}; }
  // The line's bytes, and after them kPadding NULs.
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }

 private:
  std::vector<char> bytes_;
  std::size_t size_ = 0;
};

// True when `text` begins with `prefix`, compared with a to z folded to A to Z
// on both sides (ASCII letters only).
bool starts_with_folded(std::string_view text, std::string_view prefix);

// The Unicode code point of the glyph that code page 437 shows for `b`
// (0x00 as a blank, 0x01 as a smiling face, 0x1B as a left arrow, ...).
char32_t cp437_code_point(unsigned char b);

// Appends the UTF-8 form of `code_point` to `out`.
void append_utf8(Text& out, char32_t code_point);

}  // namespace linksift
