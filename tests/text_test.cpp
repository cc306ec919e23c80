// Upper-casing and the code page 437 glyphs.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace linksift
