// The UTF-16 forms of texts and keys.

#include "wide_text.h"

#include <array>

namespace linksift {

namespace {

// The glyph table sorted by glyph, for finding the byte of a glyph.
struct GlyphIndex {
  // Parallel arrays: `byte[i]` is the byte whose glyph is `unit[i]`, so every swap must be made in
  // both.
  std::array<char16_t, 256> unit{};
  std::array<unsigned char, 256> byte{};

  GlyphIndex() {
    for (int b = 0; b < 256; ++b) {
      unit[b] = static_cast<char16_t>(cp437_code_point(static_cast<unsigned char>(b)));
      byte[b] = static_cast<unsigned char>(b);
    }
    // Insertion sort by unit: 256 entries, built once.
    for (int i = 1; i < 256; ++i) {
      // Equal units keep their byte order. U+0020 occurs twice, for bytes 0x00 and 0x20.
      for (int j = i; j > 0 && unit[j - 1] > unit[j]; --j) {
        std::swap(unit[j - 1], unit[j]);
        std::swap(byte[j - 1], byte[j]);
      }
    }
  }
};

const GlyphIndex& glyph_index() {
  // Built at the first call; the language makes this initialization happen once even when threads
  // race to it.
  static const GlyphIndex index;
  return index;
}

constexpr char16_t kQuote = u'"';

bool is_blank_or_tab(char16_t c) { return c == u' ' || c == u'\t'; }

// Keys that only change what other keys give.
bool is_modifier_key(unsigned virtual_key) {
  switch (virtual_key) {
    case 0x10:  // Shift
    case 0x11:  // Ctrl
    case 0x12:  // Alt
    case 0x14:  // Caps Lock
    case 0x5B:  // the left and right system keys
    case 0x5C:
    case 0x90:  // Num Lock
    case 0x91:  // Scroll Lock
    case 0xA0:  // left and right Shift, Ctrl and Alt
    case 0xA1:
    case 0xA2:
    case 0xA3:
    case 0xA4:
    case 0xA5:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_glyphs_utf16(std::string_view text, std::u16string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(static_cast<char16_t>(cp437_code_point(byte_at(text, i))));
  }
}

void format_console_line(std::string_view text, std::u16string& out, Encoding encoding) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = byte_at(text, i);
    if (b == '\r' || b == '\n') {
      out.append(u"\r\n");
      ++i;
      continue;
    }
    const Decoded character = decode_character(encoding, text, i);
    const char32_t shown = shown_code_point(character.code_point);
    if (shown < 0x10000) {
      out.push_back(static_cast<char16_t>(shown));
    } else {
      // A surrogate pair.
      out.push_back(static_cast<char16_t>(0xD800 + ((shown - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((shown - 0x10000) & 0x3FF)));
    }
    i += character.size;
  }
  out.append(u"\r\n");
}

char cp437_byte_of(char16_t unit) {
  // ASCII is answered before the search, which also settles the blank: U+0020 gives 0x20, where
  // the table would find byte 0x00 first.
  if (unit < 0x20 || unit == 0x7F) return static_cast<char>(unit);
  if (unit < 0x7F) return static_cast<char>(unit);
  const GlyphIndex& index = glyph_index();
  std::size_t low = 0;
  std::size_t high = index.unit.size();
  // Ends with `low` at the first entry not below `unit`, or at 256 when all are below, hence the
  // bound check before the comparison. U+00FC finds byte 0x81.
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (index.unit[mid] < unit) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < index.unit.size() && index.unit[low] == unit) {
    return static_cast<char>(index.byte[low]);
  }
  return '?';
}

Text cp437_from_utf16(std::u16string_view wide) {
  Text text;
  text.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t unit = wide[i];
    // Only a high surrogate directly followed by a low one is taken as a pair. A lone surrogate
    // goes through the table, which has no such unit, and becomes "?" too.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      ++i;
      text.push_back('?');
    } else {
      text.push_back(cp437_byte_of(unit));
    }
  }
  return text;
}

std::u16string command_tail(std::u16string_view command_line) {
  std::size_t pos = 0;
  if (!command_line.empty() && command_line[0] == kQuote) {
    const std::size_t close = command_line.find(kQuote, 1);
    // Without a closing quote the whole line counts as the name and the tail is empty.
    pos = close == std::u16string_view::npos ? command_line.size() : close + 1;
  } else {
    while (pos < command_line.size() && !is_blank_or_tab(command_line[pos])) ++pos;
  }
  while (pos < command_line.size() && is_blank_or_tab(command_line[pos])) ++pos;
  std::u16string tail;
  // Blanks within and after the arguments stay: `"C:\my dir\x.exe"  a "b c"` gives `a b c`.
  for (; pos < command_line.size(); ++pos) {
    if (command_line[pos] != kQuote) tail.push_back(command_line[pos]);
  }
  return tail;
}

Key console_key(bool key_down, unsigned virtual_key, unsigned scan_code, char16_t character) {
  if (!key_down || is_modifier_key(virtual_key)) return Key::none();
  // A character decides before the scan code does, so the two-byte form arises only for keys that
  // deliver none.
  if (character != 0) {
    const char byte = cp437_byte_of(character);
    return Key::of(std::string_view(&byte, 1));
  }
  // The length is given explicitly because the text starts with NUL and would otherwise read as
  // empty. Scan code 0x48 gives the bytes 0x00 0x48; higher bits of the code are dropped.
  const char text[2] = {'\0', static_cast<char>(scan_code & 0xFF)};
  return Key::of(std::string_view(text, 2));
}

}  // namespace linksift
