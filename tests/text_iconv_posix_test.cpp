// The code charts and the UTF-8 decoder checked against the C library's
// iconv, where the library has it and knows the set. Only the tests use it.

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <iconv.h>
#endif

#include <optional>
#include <string>

#include "test_support.h"
#include "text.h"

namespace linksift {
namespace {

#if defined(__GLIBC__)

// One conversion from a named set to UTF-32LE.
class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-32LE", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The code points of `bytes`, or none when iconv takes them for no
  // character of the set (or for a sequence cut short).
  std::optional<std::u32string> convert(std::string bytes) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char out[64];
    char* in_at = bytes.data();
    std::size_t in_left = bytes.size();
    char* out_at = out;
    std::size_t out_left = sizeof out;
    if (iconv(cd_, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1)) {
      return std::nullopt;
    }
    std::u32string code_points;
    for (const char* at = out; at + 4 <= out_at; at += 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(at);
      code_points.push_back(char32_t{b[0]} | char32_t{b[1]} << 8 | char32_t{b[2]} << 16 |
                            char32_t{b[3]} << 24);
    }
    return code_points;
  }

 private:
  iconv_t cd_;
};

// Every byte of each single-byte set: the character iconv gives it, or
// U+FFFD where iconv gives none.
// Under an emulator the C library of another architecture may find none of
// its conversion modules; then there is nothing to compare with.
bool iconv_converts() { return Iconv("UTF-8").ok(); }
constexpr const char* kNoIconv =
    "this C library's iconv converts nothing here (its conversion modules are not installed)";

TEST(TextIconv, SingleByteSetsAgreeByteForByte) {
  if (!iconv_converts()) GTEST_SKIP() << kNoIconv;
  static const struct {
    Encoding encoding;
    const char* name;
  } sets[] = {
      {Encoding::cp437, "CP437"},
      {Encoding::cp850, "IBM850"},
      {Encoding::cp1252, "CP1252"},
      {Encoding::latin1, "ISO-8859-1"},
  };
  for (const auto& set : sets) {
    Iconv conversion(set.name);
    if (!conversion.ok()) {
      ADD_FAILURE() << "this C library's iconv has no " << set.name;
      continue;
    }
    int unassigned = 0;
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::optional<std::u32string> theirs = conversion.convert(byte);
      const Decoded ours = decode_character(set.encoding, byte, 0);
      EXPECT_EQ(ours.size, 1u);
      if (!theirs) ++unassigned;
      EXPECT_EQ(ours.code_point, theirs ? theirs->at(0) : kReplacementCharacter)
          << set.name << " byte " << std::hex << b;
    }
    EXPECT_EQ(unassigned, set.encoding == Encoding::cp1252 ? 5 : 0) << set.name;
  }
}

// A sequence is one well-formed character for the decoder exactly when iconv
// reads it as one, and then the same one: every pair of bytes after a lead
// byte, and for the longer sequences the second byte's every value with the
// ends of the continuation range after it.
TEST(TextIconv, Utf8WellFormedAsIconvReadsIt) {
  if (!iconv_converts()) GTEST_SKIP() << kNoIconv;
  Iconv conversion("UTF-8");
  ASSERT_TRUE(conversion.ok());
  const auto check = [&conversion](const std::string& bytes) {
    const std::optional<std::u32string> theirs = conversion.convert(bytes);
    const Decoded ours = decode_character(Encoding::utf8, bytes, 0);
    // A subpart of an ill-formed sequence is always shorter than the bytes
    // given here.
    const bool ours_whole = ours.size == bytes.size();
    const bool theirs_one = theirs && theirs->size() == 1;
    EXPECT_EQ(ours_whole, theirs_one) << dump(bytes);
    if (ours_whole && theirs_one) {
      EXPECT_EQ(ours.code_point, theirs->at(0)) << dump(bytes);
    }
  };
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      const std::string two{static_cast<char>(lead), static_cast<char>(second)};
      if (lead < 0xE0) {
        check(two);
        continue;
      }
      for (char rest : {'\x80', '\xbf', '\x7f', '\xc0'}) {
        if (lead < 0xF0) {
          check(two + rest);
        } else {
          check(two + rest + rest);
          check(two + '\x80' + rest);
        }
      }
    }
  }
}

#else

// Under an emulator the C library of another architecture may find none of
// its conversion modules; then there is nothing to compare with.
bool iconv_converts() { return Iconv("UTF-8").ok(); }
constexpr const char* kNoIconv =
    "this C library's iconv converts nothing here (its conversion modules are not installed)";

TEST(TextIconv, SingleByteSetsAgreeByteForByte) {
  if (!iconv_converts()) GTEST_SKIP() << kNoIconv;
  GTEST_SKIP() << "the cross-check uses the GNU C library's iconv";
}

#endif

}  // namespace
}  // namespace linksift
