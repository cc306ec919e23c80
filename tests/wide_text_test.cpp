// The UTF-16 forms of texts and keys that a wide-character system needs.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"
#include "wide_text.h"

namespace linksift {
namespace {

// Checks how bytes become UTF-16 and come back, how the program name is cut off a command line,
// and how console key events become keys. The tests run fixed inputs through the functions of
// wide_text.h and share no state. Whole texts are compared as hex code units or escaped dumps, so
// a failure shows which character differs even when it cannot be printed.
std::string hex_units(const std::u16string& text) {
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    // Four hex digits, a blank and the closing NUL take 6 of the 8 bytes; a char16_t never needs
    // more digits.
    std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

TEST(WideText, EveryByteGoesToItsGlyphAndBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::u16string wide;
  append_glyphs_utf16(all, wide);
  // One unit for each byte means that no glyph takes a surrogate pair. The test stops here
  // otherwise, as the indexes below rely on it.
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(wide[0x01], u'\u263A');
  EXPECT_EQ(wide[0x81], u'\u00FC');
  EXPECT_EQ(wide['A'], u'A');
  const Text back = cp437_from_utf16(wide);
  // NUL's glyph is a blank, which comes back as a blank.
  std::string expected = all;
  expected[0] = ' ';
  EXPECT_EQ(dump(back), dump(expected));
}

TEST(WideText, CharactersWithoutAGlyph) {
  static const struct {
    std::u16string wide;
    const char* bytes;
  } cases[] = {
      {u"\u0001\u001B\u007F", "\x01\x1b\x7f"},  // controls stand for themselves
      {u"\u20AC", "?"},                         // the euro sign has no glyph
      {u"a\U0001F600b", "a?b"},                  // a surrogate pair is one character
      {std::u16string{char16_t(0xD800), u'x'}, "?x"},  // so is a lone surrogate
      {u"\u00E4\u2592", "\x84\xb1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(cp437_from_utf16(c.wide)), dump(c.bytes)) << hex_units(c.wide);
  }
}

TEST(WideText, ConsoleLineShowsGlyphsAndBreaksAtCrAndLf) {
  std::u16string out = u"kept ";
  // The length of 8 keeps the final NUL, which is shown as a blank. The text already in the string
  // must stay in front, since the line is appended.
  format_console_line(std::string("a\rb\nc\x1b\x84\0", 8), out);
  EXPECT_EQ(hex_units(out), hex_units(u"kept a\r\nb\r\nc\u2190\u00E4 \r\n"));
}

TEST(WideText, ConsoleLineShowsTheCharactersOfEachSet) {
  static const struct {
    Encoding encoding;
    std::string bytes;
    std::u16string shown;
  } cases[] = {
      {Encoding::cp850, "\xd5\x9b\x1b", u"\u0131\u00F8\u2190\r\n"},
      {Encoding::cp1252, "\x80\x81\t", u"\u20AC\uFFFD\u25CB\r\n"},
      {Encoding::latin1, "\xe4\x85", u"\u00E4\uFFFD\r\n"},
      {Encoding::utf8, "f\xc3\xbcr\xe2\x82\n\xc2\x85", u"f\u00FCr\uFFFD\r\n\uFFFD\r\n"},
      {Encoding::utf8, "\xf0\x9f\x93\xbb", u"\U0001F4FB\r\n"},  // a surrogate pair
  };
  // In the UTF-8 case with two lines, E2 82 is cut short by the LF: it gives one U+FFFD and the LF
  // still breaks the line. C2 85 decodes to U+0085, a C1 control, and is shown as U+FFFD too.
  for (const auto& c : cases) {
    std::u16string out;
    format_console_line(c.bytes, out, c.encoding);
    EXPECT_EQ(hex_units(out), hex_units(c.shown)) << dump(c.bytes);
  }
}

TEST(WideText, CommandTailAfterTheProgramName) {
  static const struct {
    std::u16string line;
    std::u16string tail;
  } cases[] = {
      {u"linksift", u""},
      {u"linksift capture.txt", u"capture.txt"},
      {u"linksift \t  my  capture.txt  ", u"my  capture.txt  "},
      {u"\"C:\\Program Files\\linksift.exe\" links.txt", u"links.txt"},
      {u"\"C:\\tools\\linksift.exe\"x.txt", u"x.txt"},
      {u"C:\\tools\\linksift.exe \"my capture.txt\"", u"my capture.txt"},
      {u"\"unclosed name", u""},
      {u"", u""},
  };
  // A quoted program name ends at its closing quote, even with no blank after it, and an unclosed
  // one takes the whole line. Blanks before the tail go, those inside and after it stay, and
  // quotes around the tail are removed.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_units(command_tail(c.line)), hex_units(c.tail)) << hex_units(c.line);
  }
}

TEST(WideText, ConsoleKeys) {
  static const struct {
    const char* what;
    bool down;
    unsigned virtual_key;
    unsigned scan_code;
    char16_t character;
    std::string text;
  } cases[] = {
      {"Escape", true, 0x1B, 0x01, 0x1B, "\x1b"},
      {"a letter", true, 0x41, 0x1E, u'a', "a"},
      {"an umlaut", true, 0xDE, 0x28, u'\u00E4', "\x84"},
      {"Ctrl-C as a key", true, 0x43, 0x2E, 0x03, "\x03"},
      {"F1", true, 0x70, 0x3B, 0, std::string("\0\x3b", 2)},
      {"cursor up", true, 0x26, 0x48, 0, std::string("\0\x48", 2)},
      {"a release", false, 0x1B, 0x01, 0x1B, ""},
      {"Shift alone", true, 0x10, 0x2A, 0, ""},
      {"Alt alone", true, 0x12, 0x38, 0, ""},
      {"Caps Lock", true, 0x14, 0x3A, 0, ""},
  };
  for (const auto& c : cases) {
    // A key with a character gives its code page 437 byte, so U+00E4 becomes 84. One without gives
    // NUL and the scan code, so F1 becomes 00 3B.
    const Key key = console_key(c.down, c.virtual_key, c.scan_code, c.character);
    EXPECT_EQ(dump(key.text()), dump(c.text)) << c.what;
    // A release or a lone Shift gives an empty text, which must not pass for the end of the input.
    EXPECT_FALSE(key.input_ended()) << c.what;
  }
}

}  // namespace
}  // namespace linksift
