// The line rules: a table of byte sequences and the lines they give, and a
// byte-at-a-time reference reader checked against the buffered one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channels.h"
#include "test_support.h"

namespace linksift {
namespace {

using namespace std::string_literals;

std::vector<std::string> read_all(const std::string& data, std::size_t buffer_size,
                                  std::size_t piece = 1 << 20) {
  PieceSource source(data, piece);
  LineReader reader(source, 1, "capture", buffer_size);
  std::vector<std::string> lines;
  while (!reader.at_end()) lines.emplace_back(reader.read_line());
  return lines;
}

// The rules read one byte at a time, as plainly as they are stated.
std::vector<std::string> reference_lines(const std::string& data) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  auto at_end = [&] { return i >= data.size() || data[i] == '\x1a'; };
  while (!at_end()) {
    std::string line;
    bool after_kept_lf = false;
    for (;;) {
      if (at_end()) break;
      const char c = data[i++];
      if (c == '\r' && !after_kept_lf) {
        if (i < data.size() && data[i] == '\n') ++i;
        break;
      }
      if (c == '\0') {
        after_kept_lf = false;
        continue;
      }
      line += c;
      after_kept_lf = c == '\n';
    }
    lines.push_back(line);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "[" + dump(line) + "]";
  return out;
}

TEST(LineReader, LineRules) {
  static const struct {
    const char* name;
    std::string bytes;
    std::string lines;
  } cases[] = {
      {"empty file", "", ""},
      {"Ctrl-Z first", "\x1a" "A\r\n", ""},
      {"CR LF and no final end", "A\r\nB", "[A][B]"},
      {"CR alone", "A\rB\r", "[A][B]"},
      {"LF stays in the text", "A\nB\r\n", "[A\\nB]"},
      {"CR after LF stays", "A\n\rB\r\n", "[A\\n\\rB]"},
      {"LF of CR LF is not a kept LF", "\r\n\nB\r\n", "[][\\nB]"},
      {"CR LF CR gives an empty line", "A\r\n\r", "[A][]"},
      {"NUL dropped", "A\0B\r\n"s, "[AB]"},
      {"LF NUL CR ends at the CR", "A\n\0\rB"s, "[A\\n][B]"},
      {"LF CR LF keeps all three", "A\n\r\nB\r", "[A\\n\\r\\nB]"},
      {"LF CR CR ends at the second CR", "A\n\r\rB", "[A\\n\\r][B]"},
      {"CR NUL LF: the LF starts the next line", "A\r\0\nB\r"s, "[A][\\nB]"},
      {"Ctrl-Z ends the data mid-line", "AB\x1a" "CD\r\n", "[AB]"},
      {"Ctrl-Z after CR", "A\r\x1a" "B", "[A]"},
      {"only NULs", "\0\0"s, "[]"},
      {"empty lines", "\r\r\n\r", "[][][]"},
      {"high bytes pass", "\x81\xff\r\n", "[\\x81\\xFF]"},
  };
  for (const auto& c : cases) {
    for (std::size_t buffer : {1, 2, 3, 64}) {
      EXPECT_EQ(joined(read_all(c.bytes, buffer)), c.lines)
          << c.name << " (buffer " << buffer << ")";
    }
    EXPECT_EQ(joined(reference_lines(c.bytes)), c.lines) << c.name << " (reference)";
  }
}

TEST(LineReader, LongLines) {
  const std::string longest(LineReader::kMaxLine, 'x');
  EXPECT_EQ(read_all(longest + "\r\n" + "B", 4096), (std::vector<std::string>{longest, "B"}));
  // NULs are not counted; kept LFs are.
  EXPECT_EQ(read_all(longest + std::string("\0", 1) + "\r", 100).at(0), longest);

  static const struct {
    const char* name;
    std::string bytes;
  } too_long[] = {
      {"40,000 bytes", std::string(40000, 'x') + "\r\n"},
      {"one byte over", std::string(LineReader::kMaxLine + 1, 'x')},
      {"LF-only line ends", [] {
         std::string s;
         for (int i = 0; i < 4000; ++i) s += "123456789\n";
         return s;
       }()},
  };
  for (const auto& c : too_long) {
    for (std::size_t buffer : {7, 4096, 1 << 18}) {
      PieceSource source("ok\r" + c.bytes, 1 << 20);
      LineReader reader(source, 1, "LINKS.TXT", buffer);
      EXPECT_EQ(reader.read_line(), "ok");
      try {
        reader.read_line();
        ADD_FAILURE() << c.name << ": no failure";
      } catch (const ChannelFailure& failure) {
        EXPECT_STREQ(failure.what(),
                     "LINKS.TXT: cannot read line 2: the line is longer than 32767 bytes "
                     "(only CR ends a line; an LF alone does not)")
            << c.name;
      }
    }
  }
}

TEST(LineReader, ReadingAfterTheEndFails) {
  PieceSource source("A", 10);
  LineReader reader(source, 1, "capture", 8);
  EXPECT_EQ(reader.read_line(), "A");
  EXPECT_TRUE(reader.at_end());
  EXPECT_TRUE(reader.at_end());
  EXPECT_THROW(reader.read_line(), ChannelFailure);
}

// Files built from the bytes that matter, read with every small buffer size
// and split into pieces, must give what the reference gives.
TEST(LineReader, AgreesWithReference) {
  static const char kAlphabet[] = {'\r', '\n', '\0', '\x1a', '\t', 'a', 'b', '\x81', ' '};
  std::mt19937 random(447);
  for (int round = 0; round < 3000; ++round) {
    // Short files of special bytes, and longer ones where they are rare, so
    // that long runs of ordinary bytes cross block and buffer boundaries.
    const bool sparse = round % 2 == 1;
    std::string data;
    const int length = static_cast<int>(random() % (sparse ? 300 : 40));
    for (int i = 0; i < length; ++i) {
      char c = kAlphabet[random() % sizeof kAlphabet];
      if (sparse && random() % 8 != 0) c = 'x';
      // Ctrl-Z rarely, so that most files are read to their end.
      if (c == '\x1a' && random() % 4 != 0) c = 'z';
      data += c;
    }
    const std::string expected = joined(reference_lines(data));
    for (std::size_t buffer : {1, 2, 3, 4, 5, 7, 9, 16, 17, 33, 4096}) {
      ASSERT_EQ(joined(read_all(data, buffer, 1 + random() % 40)), expected)
          << dump(data) << " (buffer " << buffer << ")";
    }
  }
}

TEST(BufferedWriter, KeepsOrderAcrossBlockSizes) {
  struct StringSink : ByteSink {
    std::string data;
    int writes = 0;
    void write_all(const char* bytes, std::size_t size) override {
      data.append(bytes, size);
      ++writes;
    }
  } sink;
  BufferedWriter writer(sink, 8);
  writer.write("abc");
  writer.write_line("defgh");  // fills the buffer exactly, then the line end
  writer.write("0123456789");  // larger than the buffer
  writer.write("");
  writer.write("z");
  EXPECT_EQ(sink.data, "abcdefgh\r\n0123456789");
  writer.flush();
  EXPECT_EQ(sink.data, "abcdefgh\r\n0123456789z");
  EXPECT_EQ(writer.waiting(), 0u);
}

}  // namespace
}  // namespace linksift
