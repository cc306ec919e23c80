// Upper-casing and the code page 437 glyphs.

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "text.h"

namespace linksift {
namespace {

TEST(UpperInto, OnlyAtoZChangeInEveryByteValueAndPosition) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  all += all;
  for (std::size_t offset = 0; offset < 17; ++offset) {
    const std::string raw = all.substr(offset);
    Text upper = "previous content that is longer than the line";
    upper_into(raw, upper);
    ASSERT_EQ(upper.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(raw[i]);
      const unsigned char expected = (b >= 'a' && b <= 'z') ? b - 32 : b;
      ASSERT_EQ(static_cast<unsigned char>(upper[i]), expected) << "byte " << int(b);
    }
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
