// The pure rules of the console: how one logged line is shown on each kind of
// screen, and whether the locale's environment asks for UTF-8.

#include "console.h"

#include <cstring>

#include "bits.h"
#include "bytes16.h"

namespace linksift {

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr std::string_view kLineBreak = "\r\n";

bool is_printable_ascii(unsigned char b) { return b >= 0x20 && b <= 0x7E; }

// The UTF-8 form of what the screen shows for every byte in one set, built
// once, so that a line costs one table look-up per byte. CR and LF have no
// use: they become line breaks. In UTF-8 the bytes from 0x80 on begin
// sequences and are decoded where they stand instead.
struct GlyphTable {
  char bytes[256][4] = {};
  unsigned char size[256] = {};

  explicit GlyphTable(Encoding encoding) {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      const char32_t shown =
          b >= 0x80 && encoding == Encoding::utf8
              ? kReplacementCharacter
              : shown_code_point(decode_character(encoding, {&byte, 1}, 0).code_point);
      size[b] = static_cast<unsigned char>(put_utf8(shown, bytes[b]));
    }
  }
};

const GlyphTable& glyph_table(Encoding encoding) {
  static const GlyphTable tables[] = {GlyphTable(Encoding::cp437), GlyphTable(Encoding::cp850),
                                      GlyphTable(Encoding::cp1252), GlyphTable(Encoding::latin1),
                                      GlyphTable(Encoding::utf8)};
  return tables[static_cast<std::size_t>(encoding)];
}

// The first position from `i` on that holds a CR or an LF; text.size() when
// none does.
std::size_t next_line_break(std::string_view text, std::size_t i) {
#if LINKSIFT_BYTES16
  using namespace bytes16;
  const auto breaks = [](Bytes v) { return mask(or_(eq(v, splat(kCR)), eq(v, splat(kLF)))); };
  const std::size_t size = text.size();
  for (; i + 16 <= size; i += 16) {
    const unsigned bits = breaks(load(text.data() + i));
    if (bits != 0) return i + count_trailing_zeros(bits);
  }
  if (i >= size) return size;
  const unsigned bits = last_bits(text.data(), i, size, breaks);
  return bits != 0 ? i + count_trailing_zeros(bits) : size;
#else
  for (; i < text.size(); ++i) {
    if (text[i] == kCR || text[i] == kLF) break;
  }
  return i;
#endif
}

// Hands each piece of `text` between its line breaks to `piece`, and a
// CR LF for every CR and every LF, so that the log has no line end other
// than CR LF.
template <typename Piece>
void split_at_line_breaks(std::string_view text, Text& out, Piece piece) {
  std::size_t run = 0;
  for (std::size_t i = next_line_break(text, 0); i < text.size();
       i = next_line_break(text, i + 1)) {
    piece(text.substr(run, i - run));
    out.append(kLineBreak);
    run = i + 1;
  }
  piece(text.substr(run));
}

// Copies the text unchanged except for its line breaks.
void format_redirected(std::string_view text, Text& out) {
  split_at_line_breaks(text, out, [&out](std::string_view piece) { out.append(piece); });
}

// The same with every character from 0x80 on in UTF-8.
void format_redirected_utf8(std::string_view text, Encoding encoding, Text& out) {
  split_at_line_breaks(text, out, [&](std::string_view piece) {
    convert_to_utf8(encoding, piece, [&out](const char* bytes, std::size_t n) { out.append(bytes, n); });
  });
}

// Runs of printable ASCII are copied whole; CR and LF become line breaks
// and every other character what `show` appends for the one at a place,
// which returns the bytes it takes, so nothing that reaches the terminal
// can be a control.
template <typename Show>
void format_for_terminal(std::string_view text, Text& out, Show show) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = byte_at(text, i);
    if (is_printable_ascii(b)) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (b == kCR || b == kLF) {
      out.append(kLineBreak);
      ++i;
    } else {
      i += show(i);
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

// Every character as the screen shows it; printable ASCII is its own UTF-8
// form.
void format_utf8(std::string_view text, Encoding encoding, Text& out) {
  const GlyphTable& table = glyph_table(encoding);
  format_for_terminal(text, out, [&](std::size_t at) -> std::size_t {
    const unsigned char b = byte_at(text, at);
    if (b >= 0x80 && encoding == Encoding::utf8) {
      const Decoded character = decode_character(encoding, text, at);
      append_utf8(out, shown_code_point(character.code_point));
      return character.size;
    }
    out.append(table.bytes[b], table.size[b]);
    return 1;
  });
}

void format_ascii(std::string_view text, Encoding encoding, Text& out) {
  format_for_terminal(text, out, [&](std::size_t at) {
    out.push_back('?');
    return decode_character(encoding, text, at).size;
  });
}

// True when `haystack` contains `needle` with a to z folded on both sides.
bool contains_folded(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (starts_with_folded(haystack.substr(i), needle)) return true;
  }
  return false;
}

}  // namespace

void Console::log_joined(std::string_view lead, std::string_view text) {
  Text line;
  line.reserve(lead.size() + text.size());
  line.append(lead);
  line.append(text);
  log_line(line);
}

bool has_line_break(std::string_view text) { return next_line_break(text, 0) != text.size(); }

void format_log_line(std::string_view text, ScreenKind kind, Text& out, Encoding encoding) {
  switch (kind) {
    case ScreenKind::redirected:
      format_redirected(text, out);
      break;
    case ScreenKind::redirected_utf8:
      format_redirected_utf8(text, encoding, out);
      break;
    case ScreenKind::terminal_utf8:
      format_utf8(text, encoding, out);
      break;
    case ScreenKind::terminal_ascii:
      format_ascii(text, encoding, out);
      break;
  }
  out.append(kLineBreak);
}

bool locale_is_utf8(const char* lc_all, const char* lc_ctype,
                    const char* lang) {
  for (const char* value : {lc_all, lc_ctype, lang}) {
    if (value == nullptr || *value == '\0') continue;
    // The first variable that is set decides, whatever it says.
    const std::string_view name(value);
    return contains_folded(name, "UTF-8") || contains_folded(name, "UTF8");
  }
  return false;
}

}  // namespace linksift
