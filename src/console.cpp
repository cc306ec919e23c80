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

// The UTF-8 form of every byte's glyph, built once, so that a line costs one
// table look-up per byte. CR and LF have no entry: they become line breaks.
struct GlyphTable {
  char bytes[256][4] = {};
  unsigned char size[256] = {};

  GlyphTable() {
    Text utf8;
    for (int b = 0; b < 256; ++b) {
      utf8.clear();
      append_utf8(utf8, cp437_code_point(static_cast<unsigned char>(b)));
      std::memcpy(bytes[b], utf8.data(), utf8.size());
      size[b] = static_cast<unsigned char>(utf8.size());
    }
  }
};

const GlyphTable& glyph_table() {
  static const GlyphTable table;
  return table;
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

// Copies the text unchanged except that every CR and every LF becomes one
// CR LF, so that the log has no line end other than CR LF.
void format_redirected(std::string_view text, Text& out) {
  std::size_t run = 0;
  for (std::size_t i = next_line_break(text, 0); i < text.size();
       i = next_line_break(text, i + 1)) {
    out.append(text.data() + run, i - run);
    out.append(kLineBreak);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Runs of printable ASCII are copied whole; CR and LF become line breaks
// and every other byte what `show` appends for it, so nothing that reaches
// the terminal can be a control.
template <typename Show>
void format_for_terminal(std::string_view text, Text& out, Show show) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = byte_at(text, i);
    if (is_printable_ascii(b)) continue;
    out.append(text.data() + run, i - run);
    if (b == kCR || b == kLF) {
      out.append(kLineBreak);
    } else {
      show(b);
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Every byte as its glyph; printable ASCII is its own UTF-8 form.
void format_utf8(std::string_view text, Text& out) {
  const GlyphTable& table = glyph_table();
  format_for_terminal(text, out, [&](unsigned char b) { out.append(table.bytes[b], table.size[b]); });
}

void format_ascii(std::string_view text, Text& out) {
  format_for_terminal(text, out, [&](unsigned char) { out.push_back('?'); });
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

void format_log_line(std::string_view text, ScreenKind kind, Text& out) {
  switch (kind) {
    case ScreenKind::redirected:
      format_redirected(text, out);
      break;
    case ScreenKind::terminal_utf8:
      format_utf8(text, out);
      break;
    case ScreenKind::terminal_ascii:
      format_ascii(text, out);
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
