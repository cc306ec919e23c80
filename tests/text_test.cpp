// Upper-casing, the code page 437 glyphs, the code charts of the other sets
// and the UTF-8 decoder.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_support.h"
#include "text.h"

namespace linksift {
namespace {

TEST(UpperByte, OnlyAtoZChange) {
  using namespace std::string_literals;
  static const struct {
    std::string raw;
    std::string upper;
  } cases[] = {
      {"", ""},
      {"az AZ 09", "AZ AZ 09"},
      {"`a{z@Z[", "`A{Z@Z["},  // the bytes around a to z and A to Z
      {"\0a\r\n\x1a\x7f"s, "\0A\r\n\x1a\x7f"s},
      {"\x81\x84\x94\xe0\xe1\xfe\xff", "\x81\x84\x94\xe0\xe1\xfe\xff"},  // no letter above 0x7F changes
  };
  for (const auto& c : cases) {
    Text upper;
    for (char b : c.raw) upper += upper_byte(b);
    EXPECT_EQ(upper, c.upper) << dump(c.raw);
  }
}

TEST(Cp437, GlyphsAndUtf8) {
  static const struct {
    unsigned char byte;
    const char* utf8;
  } cases[] = {
      {0x00, " "},   {0x01, "\u263A"}, {0x1B, "\u2190"}, {0x0D, "\u266A"}, {'A', "A"},
      {0x7F, "\u2302"}, {0x81, "\u00FC"}, {0xE1, "\u00DF"}, {0xB0, "\u2591"}, {0xFF, "\u00A0"},
  };
  for (const auto& c : cases) {
    Text out;
    append_utf8(out, cp437_code_point(c.byte));
    EXPECT_EQ(out, c.utf8) << "byte " << int(c.byte);
  }
}

// The characters of a text, one "U+XXXX" each, with the bytes each takes
// after a slash when it takes more than one.
std::string characters(Encoding encoding, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded c = decode_character(encoding, text, i);
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c.code_point));
    if (!out.empty()) out += ' ';
    out += name;
    if (c.size != 1) out += "/" + std::to_string(c.size);
    i += c.size;
  }
  return out;
}

// The bytes each chart is known by, and those where the sets part.
TEST(DecodeCharacter, EachSetsDistinctiveBytes) {
  static const struct {
    Encoding encoding;
    const char* bytes;
    const char* characters;
  } cases[] = {
      {Encoding::cp437, "A~\x7f", "U+0041 U+007E U+007F"},  // ASCII as it is
      {Encoding::cp437, "\x81\x84\x94\xe1", "U+00FC U+00E4 U+00F6 U+00DF"},
      {Encoding::cp437, "\x9b\x9d\x9e\xb0\xe0\xff", "U+00A2 U+00A5 U+20A7 U+2591 U+03B1 U+00A0"},
      {Encoding::cp850, "\x81\x84\x94\xe1", "U+00FC U+00E4 U+00F6 U+00DF"},
      {Encoding::cp850, "\x9b\x9d\x9e\xb5\xd5\xe0\xf0\xf2\xff",
       "U+00F8 U+00D8 U+00D7 U+00C1 U+0131 U+00D3 U+00AD U+2017 U+00A0"},
      {Encoding::cp1252, "\x80\x82\x8a\x9f\xa0\xe4\xff",
       "U+20AC U+201A U+0160 U+0178 U+00A0 U+00E4 U+00FF"},
      // The five bytes the chart leaves unassigned.
      {Encoding::cp1252, "\x81\x8d\x8f\x90\x9d", "U+FFFD U+FFFD U+FFFD U+FFFD U+FFFD"},
      {Encoding::latin1, "\x80\x9f\xa4\xe4\xff", "U+0080 U+009F U+00A4 U+00E4 U+00FF"},
      {Encoding::utf8, "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x93\xbb",
       "U+0061 U+00FC/2 U+20AC/3 U+1F4FB/4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characters(c.encoding, c.bytes), c.characters)
        << "set " << int(c.encoding) << ": " << dump(c.bytes);
  }
}

// Each maximal subpart of an ill-formed sequence is one U+FFFD, and the next
// character begins at the byte that broke it.
TEST(DecodeCharacter, Utf8IllFormedSubparts) {
  static const struct {
    const char* name;
    const char* bytes;
    const char* characters;
  } cases[] = {
      {"the Unicode standard's example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "U+0061 U+FFFD/3 U+FFFD/2 U+FFFD U+0062 U+FFFD U+0063 U+FFFD U+FFFD U+0064"},
      {"a lone continuation byte", "a\x80" "b", "U+0061 U+FFFD U+0062"},
      {"continuation bytes in a row", "\x80\xbf\x80", "U+FFFD U+FFFD U+FFFD"},
      {"two bytes cut at the end", "a\xc3", "U+0061 U+FFFD"},
      {"three bytes cut at the end", "\xe2\x82", "U+FFFD/2"},
      {"four bytes cut at the end", "\xf0\x9f\x93", "U+FFFD/3"},
      {"cut by an ASCII byte", "\xe2\x82x", "U+FFFD/2 U+0078"},
      {"cut by a new lead byte", "\xc3\xc3\xbc", "U+FFFD U+00FC/2"},
      {"overlong two bytes", "\xc0\xaf\xc1\xbf", "U+FFFD U+FFFD U+FFFD U+FFFD"},
      {"overlong three bytes", "\xe0\x80\xaf", "U+FFFD U+FFFD U+FFFD"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", "U+FFFD U+FFFD U+FFFD U+FFFD"},
      {"the least of each length", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80",
       "U+0080/2 U+0800/3 U+10000/4"},
      {"a surrogate", "\xed\xa0\x80", "U+FFFD U+FFFD U+FFFD"},
      {"the last surrogate", "\xed\xbf\xbf", "U+FFFD U+FFFD U+FFFD"},
      {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", "U+D7FF/3 U+E000/3"},
      {"the last code point", "\xf4\x8f\xbf\xbf", "U+10FFFF/4"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "U+FFFD U+FFFD U+FFFD U+FFFD"},
      {"lead bytes of no sequence", "\xf5\x80\xf8\xfe\xff", "U+FFFD U+FFFD U+FFFD U+FFFD U+FFFD"},
      {"noncharacters are characters", "\xef\xbf\xbe\xef\xbf\xbf", "U+FFFE/3 U+FFFF/3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characters(Encoding::utf8, c.bytes), c.characters) << c.name;
  }
}

TEST(ShownCodePoint, ControlsAsBeforeC1AsReplacement) {
  static const struct {
    char32_t code_point;
    char32_t shown;
  } cases[] = {
      {0x01, 0x263A}, {0x09, 0x25CB}, {0x1B, 0x2190}, {0x1F, 0x25BC}, {0x7F, 0x2302},
      {0x20, 0x20},   {0x7E, 0x7E},   {0x80, 0xFFFD}, {0x85, 0xFFFD}, {0x9F, 0xFFFD},
      {0xA0, 0xA0},   {0xFC, 0xFC},   {0x20AC, 0x20AC}, {0x1F4FB, 0x1F4FB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_code_point(c.code_point), c.shown) << std::hex << unsigned(c.code_point);
  }
}

TEST(ConvertToUtf8, FromEachSet) {
  static const struct {
    Encoding encoding;
    const char* bytes;
    const char* utf8;
  } cases[] = {
      {Encoding::cp437, "f\x81r Gr\x94\xe1" "e", "f\u00FCr Gr\u00F6\u00DFe"},
      {Encoding::cp437, "\x01\x1b[0m\x7f", "\x01\x1b[0m\x7f"},  // below 0x80 as it is
      {Encoding::cp850, "\x9b\xd5", "\u00F8\u0131"},
      {Encoding::cp1252, "\x80 \x81 \x9f", "\u20AC \uFFFD \u0178"},
      {Encoding::latin1, "\xfc \x85", "\u00FC \u0085"},  // a C1 control stays a character
      {Encoding::utf8, "f\xc3\xbcr", "f\xc3\xbcr"},
      {Encoding::utf8, "a\xc3 \xed\xa0\x80", "a\uFFFD \uFFFD\uFFFD\uFFFD"},
      {Encoding::utf8, "", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    convert_to_utf8(c.encoding, c.bytes, [&out](const char* b, std::size_t n) { out.append(b, n); });
    EXPECT_EQ(out, c.utf8) << "set " << int(c.encoding) << ": " << dump(c.bytes);
  }
}

// Every size around the blocks the copy takes at once: the bytes arrive in
// order, and not a byte before or after them changes.
TEST(PutBytes, EverySizeExactly) {
  std::string source;
  for (int i = 0; i < 100; ++i) source += static_cast<char>('!' + i % 90);
  for (std::size_t size = 0; size <= 100; ++size) {
    std::string target(120, '.');
    char* end = put_bytes(target.data() + 10, std::string_view(source).substr(0, size));
    EXPECT_EQ(end, target.data() + 10 + size) << size;
    EXPECT_EQ(target, std::string(10, '.') + source.substr(0, size) + std::string(110 - size, '.'))
        << size;
  }
}

}  // namespace
}  // namespace linksift
