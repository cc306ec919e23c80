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
