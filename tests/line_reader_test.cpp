// The line rules: a table of byte sequences and the lines they give, and a
// byte-at-a-time reference reader checked against the buffered one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "channels.h"
#include "test_support.h"

namespace linksift {
namespace {

using namespace std::string_literals;

// A marker that marks the byte "b", and the test of a line's first byte
// that goes with it: a line without "b" that does not begin with "a" may be
// passed over.
void mark_b(const char* blocks, std::size_t count, std::uint64_t* marks) {
  for (std::size_t w = 0; w < count; ++w) {
    marks[w] = 0;
    for (int k = 0; k < 64; ++k) marks[w] |= std::uint64_t{blocks[64 * w + k] == 'b'} << k;
  }
}
bool begins_with_a(const char* first) { return *first == 'a'; }
bool may_pass_over(const std::string& line) {
  return line.find('b') == std::string::npos && (line.empty() || line[0] != 'a');
}

// Every line of the reader by number, read line by line, or, with `runs`
// set, by runs of up to 1 to `runs` lines in place, each run followed by one
// line read alone; the lines a run passes over stay unset.
std::vector<std::optional<std::string>> lines_by_number(LineReader& reader, std::size_t runs) {
  std::vector<std::optional<std::string>> lines;
  std::mt19937 random(static_cast<unsigned>(runs));
  while (!reader.at_end()) {
    if (runs > 0) {
      const std::size_t most = 1 + random() % runs;
      const std::uint64_t before = reader.line_count();
      const std::size_t taken = reader.take_lines_in_place(
          most, begins_with_a, [&](std::string_view line, const LineMarks&) {
            lines.resize(reader.line_count());
            lines.back() = std::string(line);
          });
      EXPECT_LE(taken, most);
      EXPECT_EQ(reader.line_count() - before, taken);
      lines.resize(reader.line_count());
      if (reader.at_end()) break;
    }
    lines.emplace_back(std::string(reader.read_line()));
  }
  return lines;
}

std::vector<std::string> reference_lines(const std::string& data,
                                         std::vector<std::size_t>* starts);
std::vector<std::string> reference_lines(const std::string& data) {
  return reference_lines(data, nullptr);
}

// The lines of `data` as the reader gives them; with `runs` set, the
// buffers are marked where a "b" stands and read in runs, and a line passed
// over is taken from the reference where it may be passed over. A source
// that is not `regular` may wait, as a pipe does.
std::vector<std::string> read_all(const std::string& data, std::size_t buffer_size,
                                  std::size_t piece = 1 << 20, std::size_t runs = 0,
                                  bool regular = false) {
  PieceSource source(data, piece);
  LineReader reader(source, 1, "capture", buffer_size);
  reader.set_source_regular(regular);
  if (runs > 0) reader.set_marker(mark_b);
  const std::vector<std::optional<std::string>> got = lines_by_number(reader, runs);
  const std::vector<std::string> reference = runs > 0 ? reference_lines(data) : std::vector<std::string>{};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i]) {
      lines.push_back(*got[i]);
    } else if (i < reference.size() && may_pass_over(reference[i])) {
      lines.push_back(reference[i]);
    } else {
      lines.push_back("(line " + std::to_string(i + 1) + " passed over)");
    }
  }
  return lines;
}

// The line ends, decided as plainly as they are stated: the first 32,768
// bytes before any Ctrl-Z hold more LFs whose byte before is not a CR than
// CRs.
bool has_unix_line_ends(const std::string& data) {
  const std::string window = data.substr(0, std::min(data.find('\x1a'), LineReader::kLineEndWindow));
  std::size_t crs = 0, lone_lfs = 0;
  for (std::size_t i = 0; i < window.size(); ++i) {
    crs += window[i] == '\r';
    lone_lfs += window[i] == '\n' && (i == 0 || window[i - 1] != '\r');
  }
  return lone_lfs > crs;
}

// The rules read one byte at a time, as plainly as they are stated; with
// `starts`, the position of each line's first byte too.
std::vector<std::string> reference_lines(const std::string& data,
                                         std::vector<std::size_t>* starts) {
  const bool unix_line_ends = has_unix_line_ends(data);
  std::vector<std::string> lines;
  std::size_t i = 0;
  auto at_end = [&] { return i >= data.size() || data[i] == '\x1a'; };
  while (!at_end()) {
    if (starts != nullptr) starts->push_back(i);
    std::string line;
    bool after_kept_lf = false;
    for (;;) {
      if (at_end()) break;
      const char c = data[i++];
      if (c == '\r' && !after_kept_lf) {
        if (i < data.size() && data[i] == '\n') ++i;
        break;
      }
      if (c == '\n' && unix_line_ends) break;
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
      // More lone LFs than CRs: Unix line ends.
      {"LF ends lines", "A\nB\n\nC", "[A][B][][C]"},
      {"LF ends lines, NULs dropped", "\0A\0\n\0"s, "[A][]"},
      {"only a CR after the Ctrl-Z", "A\nB\x1a\r", "[A][B]"},
      {"Ctrl-Z closes the window", "A\nB\n\x1a\r\r\r", "[A][B]"},
      {"a stray CR among LF lines ends a line", "A\nB\rC\nD\n", "[A][B][C][D]"},
      {"an LF as the first byte is lone", "\nA\rB\n", "[][A][B]"},
      {"an LF after CR NUL is lone", "A\r\0\nB\nC\n"s, "[A][][B][C]"},
      // As many lone LFs as CRs, or fewer: they stay in the text.
      {"a few lone LFs among CR LF lines", "A\r\nB\nC\r\nD\r\n", "[A][B\\nC][D]"},
      {"as many lone LFs as CRs", "A\nB\rC", "[A\\nB][C]"},
      {"the LFs of CR LF are not counted", "A\r\nB\r\nC\nD\nE\r", "[A][B][C\\nD\\nE]"},
  };
  for (const auto& c : cases) {
    for (std::size_t buffer : {1, 2, 3, 64}) {
      for (bool regular : {false, true}) {
        EXPECT_EQ(joined(read_all(c.bytes, buffer, 1 << 20, 0, regular)), c.lines)
            << c.name << " (buffer " << buffer << (regular ? ", a regular file)" : ")");
      }
    }
    EXPECT_EQ(joined(reference_lines(c.bytes)), c.lines) << c.name << " (reference)";
  }
}

TEST(LineReader, LongLines) {
  const std::string longest(LineReader::kMaxLine, 'x');
  EXPECT_EQ(read_all(longest + "\r\n" + "B", 4096), (std::vector<std::string>{longest, "B"}));
  for (std::size_t buffer : {4096, 1 << 16, 1 << 18}) {
    EXPECT_EQ(read_all(longest + "\r\n" + longest + "\r" + "B\r", buffer, 1 << 20, 3),
              (std::vector<std::string>{longest, longest, "B"}));
  }
  // NULs are not counted; kept LFs are.
  EXPECT_EQ(read_all(longest + std::string("\0", 1) + "\r", 100).at(0), longest);

  const std::string only_cr = "(CR line ends)";
  const std::string lf_kept = "(CR line ends: an LF alone ends no line)";
  const std::string cr_or_lf = "(Unix line ends)";
  static const struct {
    const char* name;
    std::string bytes;
    const std::string& reason;
  } too_long[] = {
      {"40,000 bytes", "ok\r" + std::string(40000, 'x') + "\r\n", only_cr},
      {"one byte over", "ok\r" + std::string(LineReader::kMaxLine + 1, 'x'), only_cr},
      {"a line that holds a kept LF", "ok\r" + std::string(20000, 'x') + "\n" +
                                          std::string(20000, 'x') + "\r",
       lf_kept},
      {"Unix line ends", "ok\n" + std::string(40000, 'x') + "\n", cr_or_lf},
  };
  // Found while lines go by in runs, in place in a large buffer, such a line
  // fails as well.
  {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "ok\r";
    data += std::string(40000, 'x') + "\r\n";
    PieceSource source(data, 1 << 20);
    LineReader reader(source, 1, "LINKS.TXT", 1 << 18);
    reader.set_marker(mark_b);
    try {
      while (!reader.at_end()) {
        reader.take_lines_in_place(1000, begins_with_a, [](std::string_view, const LineMarks&) {});
        if (!reader.at_end()) reader.read_line();
      }
      ADD_FAILURE() << "no failure";
    } catch (const ChannelFailure& failure) {
      EXPECT_EQ(failure.what(),
                "LINKS.TXT: cannot read line 20001: the line is longer than 32767 bytes " +
                    std::string("(CR line ends)"));
    }
  }
  for (const auto& c : too_long) {
    for (std::size_t buffer : {7, 4096, 1 << 18}) {
      PieceSource source(c.bytes, 1 << 20);
      LineReader reader(source, 1, "LINKS.TXT", buffer);
      reader.set_marker(mark_b);
      EXPECT_EQ(reader.read_line(), "ok");
      // A run of lines in place stops before the line that is too long.
      EXPECT_EQ(reader.take_lines_in_place(
                    9, begins_with_a, [](std::string_view, const LineMarks&) {}),
                0u);
      try {
        reader.read_line();
        ADD_FAILURE() << c.name << ": no failure";
      } catch (const ChannelFailure& failure) {
        EXPECT_EQ(failure.what(),
                  "LINKS.TXT: cannot read line 2: the line is longer than 32767 bytes " + c.reason)
            << c.name;
      }
    }
  }
}

// The line ends are decided by the first 32,768 bytes; NULs count, and they
// are dropped, so that short lines can sit at the window's edge.
TEST(LineReader, LineEndWindowEdge) {
  const auto nuls = [](std::size_t n) { return std::string(n, '\0'); };
  static const struct {
    const char* name;
    std::string bytes;
    std::string lines;
  } cases[] = {
      {"LF at byte 32,768, CR at byte 32,769", nuls(32766) + "A\n\rB\r\nC\nD", "[A][][B][C][D]"},
      {"first LF at byte 32,769", nuls(32767) + "A\nB\r\n", "[A\\nB]"},
      {"CR at byte 32,768 after an LF", nuls(32765) + "A\n\rB\rC\n", "[A\\n\\rB][C\\n]"},
      // The LF after the window's last byte is not counted.
      {"CR LF across the window's end", nuls(32764) + "A\nB\r\nC\nD", "[A\\nB][C\\nD]"},
      {"CR LF across the window's end, more lone LFs", nuls(32762) + "A\nB\nC\r\nD\nE",
       "[A][B][C][D][E]"},
      // Lines before the first lone LF come out before the window is read.
      {"lone LFs after CR LF lines", "A\r\nB\r\n" + nuls(20000) + "C\nD\nE\n" + nuls(20000) + "F\r\n",
       "[A][B][C][D][E][F]"},
      {"one lone LF after CR LF lines", "A\r\nB\r\n" + nuls(20000) + "C\nD\r\n", "[A][B][C\\nD]"},
  };
  for (const auto& c : cases) {
    for (std::size_t buffer : {1, 1000, 32767, 32768, 32769, 65536}) {
      for (std::size_t piece : {7, 4096, 1 << 20}) {
        for (bool regular : {false, true}) {
          EXPECT_EQ(joined(read_all(c.bytes, buffer, piece, 0, regular)), c.lines)
              << c.name << " (buffer " << buffer << ", pieces of " << piece
              << (regular ? ", a regular file)" : ")");
        }
      }
    }
    EXPECT_EQ(joined(reference_lines(c.bytes)), c.lines) << c.name << " (reference)";
  }
}

// A source that notes how much it has handed out, and may raise before a read.
struct CountingSource : ByteSource {
  PieceSource inner;
  std::size_t handed_out = 0;
  CountingSource(std::string data, std::size_t piece) : inner(std::move(data), piece) {}
  std::size_t read_some(char* buffer, std::size_t capacity) override {
    const std::size_t n = inner.read_some(buffer, capacity);
    handed_out += n;
    return n;
  }
};

// A source that may wait gives its first line once its first read holds no
// lone LF, or once the window is read; a regular file is read to the
// window's end first.
TEST(LineReader, FirstLineWaitsForTheDecision) {
  static const struct {
    const char* name;
    std::string bytes;
    std::size_t read_before_first_line;
    std::size_t read_from_a_regular_file;
  } cases[] = {
      {"LFs only: the whole window", std::string(40000, 'A').replace(0, 2, "A\n"), 32768, 32768},
      {"a lone LF: the whole window", "A\rB\nC" + std::string(40000, 'x'), 32768, 32768},
      {"CR LF lines: the first read", "A\r\nB\r\n" + std::string(40000, 'x'), 10, 32768},
      {"a Ctrl-Z closes the window", "A\nB\x1a" + std::string(40000, 'x'), 10, 10},
      {"the end closes the window", "A\nB", 3, 3},
  };
  for (const auto& c : cases) {
    for (bool regular : {false, true}) {
      CountingSource source(c.bytes, 10);
      LineReader reader(source, 1, "capture", 4096);
      reader.set_source_regular(regular);
      EXPECT_EQ(reader.read_line(), "A") << c.name;
      EXPECT_EQ(source.handed_out, regular ? c.read_from_a_regular_file : c.read_before_first_line)
          << c.name << (regular ? " (a regular file)" : "");
    }
  }
}

// The read hook runs before each read, inside a line too, and what it raises
// leaves the reader.
TEST(LineReader, ReadHookRunsBeforeEveryRead) {
  struct Stop {};
  CountingSource source(std::string(1 << 20, '\0') + "A\r", 4096);
  LineReader reader(source, 1, "capture", 4096);
  int hooks = 0;
  reader.set_read_hook([&] {
    EXPECT_EQ(source.handed_out, 4096u * hooks);
    if (++hooks == 100) throw Stop{};
  });
  EXPECT_THROW(reader.read_line(), Stop);
  EXPECT_EQ(source.handed_out, 4096u * 99);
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
    // that long runs of ordinary bytes cross block and buffer boundaries;
    // half of them without CR, so that most of those have Unix line ends.
    const bool sparse = round % 2 == 1;
    const bool without_cr = round % 4 >= 2;
    std::string data;
    const int length = static_cast<int>(random() % (sparse ? 300 : 40));
    for (int i = 0; i < length; ++i) {
      char c = kAlphabet[random() % sizeof kAlphabet];
      if (sparse && random() % 8 != 0) c = 'x';
      // Ctrl-Z rarely, so that most files are read to their end.
      if (c == '\x1a' && random() % 4 != 0) c = 'z';
      if (c == '\r' && without_cr) c = '\n';
      data += c;
    }
    const std::string expected = joined(reference_lines(data));
    for (std::size_t buffer : {1, 2, 3, 4, 5, 7, 9, 16, 17, 33, 4096}) {
      // A third of them as regular files, read to the window's end first.
      const bool regular = round % 3 == 0;
      ASSERT_EQ(joined(read_all(data, buffer, 1 + random() % 40, 0, regular)), expected)
          << dump(data) << " (buffer " << buffer << ")";
      ASSERT_EQ(joined(read_all(data, buffer, 1 + random() % 40, 1 + random() % 9, regular)),
                expected)
          << dump(data) << " (buffer " << buffer << ", in runs)";
    }
  }
}

// A marker that marks the byte "x".
void mark_x(const char* blocks, std::size_t count, std::uint64_t* marks) {
  for (std::size_t w = 0; w < count; ++w) {
    marks[w] = 0;
    for (int k = 0; k < 64; ++k) marks[w] |= std::uint64_t{blocks[64 * w + k] == 'x'} << k;
  }
}

// The marks handed out with a line are those of its own bytes, whatever the
// buffer size and wherever the line lies in the buffer; lines gathered
// across refills, or with bytes dropped, come without.
TEST(LineReader, MarksAreThoseOfTheLine) {
  static const char kAlphabet[] = {'\r', '\n', '\0', 'x', 'x', 'a', 'b', ' '};
  std::mt19937 random(449);
  int marked = 0;
  for (int round = 0; round < 400; ++round) {
    std::string data;
    const int length = static_cast<int>(random() % 600);
    for (int i = 0; i < length; ++i) {
      data += random() % 6 == 0 ? kAlphabet[random() % sizeof kAlphabet] : 'x';
    }
    const std::string expected = joined(reference_lines(data));
    for (std::size_t buffer : {1, 7, 64, 65, 200, 4096}) {
      PieceSource source(data, 1 + random() % 300);
      LineReader reader(source, 1, "capture", buffer);
      reader.set_marker(mark_x);
      std::vector<std::string> lines;
      const auto check = [&](std::string_view line, const LineMarks& marks) {
        const std::size_t number = reader.line_count();
        ASSERT_GE(number, lines.size() + 1);
        // The lines passed over hold no "x".
        while (lines.size() + 1 < number) lines.push_back("(no x)");
        lines.emplace_back(line);
        if (marks.words == nullptr) return;
        ++marked;
        for (std::size_t i = 0; i < line.size(); ++i) {
          const std::size_t bit = marks.first + i;
          ASSERT_EQ((marks.words[bit / 64] >> (bit % 64)) & 1, line[i] == 'x' ? 1u : 0u)
              << dump(data) << " (buffer " << buffer << ", line " << lines.size() << ")";
        }
      };
      // Runs of lines in place, and single lines, by turns.
      while (!reader.at_end()) {
        reader.take_lines_in_place(
            1 + random() % 20, [](const char*) { return false; }, check);
        if (reader.at_end()) break;
        LineMarks marks;
        const std::string_view line = reader.read_line(marks);
        check(line, marks);
      }
      while (lines.size() < reader.line_count()) lines.push_back("(no x)");
      std::vector<std::string> reference = reference_lines(data);
      for (std::size_t i = 0; i < reference.size() && i < lines.size(); ++i) {
        if (lines[i] == "(no x)" && reference[i].find('x') == std::string::npos) lines[i] = reference[i];
      }
      ASSERT_EQ(joined(lines), expected) << dump(data) << " (buffer " << buffer << ")";
    }
  }
  EXPECT_GT(marked, 1000);
}

// Files around the size of the line-end window: mostly NULs, so that lines
// stay short whatever the line ends, with the bytes that matter scattered and
// crowded near the window's edge.
TEST(LineReader, AgreesWithReferenceAcrossTheWindow) {
  static const char kAlphabet[] = {'\r', '\n', '\0', '\x1a', '\t', 'a'};
  std::mt19937 random(448);
  for (int round = 0; round < 40; ++round) {
    const std::size_t edge = LineReader::kLineEndWindow - 100 + random() % 200;
    std::string data;
    for (std::size_t i = 0; i < edge; ++i) {
      const auto r = random() % 1000;
      data += r < 3 && round % 2 == 0 ? '\n' : r < 10 ? 'a' : '\0';
    }
    for (int i = 0; i < 200; ++i) {
      char c = kAlphabet[random() % sizeof kAlphabet];
      if (c == '\x1a' && random() % 8 != 0) c = 'z';
      data += c;
    }
    const std::string expected = joined(reference_lines(data));
    for (std::size_t buffer : {1, 64, 4096, 32768, 32769, 65536}) {
      const std::size_t piece = 1 + random() % 5000;
      ASSERT_EQ(joined(read_all(data, buffer, piece)), expected)
          << "round " << round << ", buffer " << buffer << ", pieces of " << piece
          << ", the bytes from " << edge << ": " << dump(data.substr(edge));
    }
  }
}

// Where a block of the capture may be cut for lanes that read apart: at the
// last line start that the block's bytes decide, which the reference must
// find where the whole capture is read. A line start right after a CR at the
// block's end is not decided (an LF may follow).
TEST(LineReader, LineStartBeforeIsTheLastDecidedLineStart) {
  static const char kAlphabet[] = {'\r', '\n', '\0', '\r', '\n', 'a', ' '};
  std::mt19937 random(450);
  for (int round = 0; round < 4000; ++round) {
    std::string data;
    const int length = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < length; ++i) data += kAlphabet[random() % sizeof kAlphabet];
    if (round % 3 == 0) std::replace(data.begin(), data.end(), '\r', '\n');
    const bool unix_ends = has_unix_line_ends(data);
    // A byte of text after the data gives the line start after a line end
    // at its end.
    std::vector<std::size_t> starts;
    reference_lines(data + "a", &starts);
    for (std::size_t size = 0; size <= data.size(); ++size) {
      std::size_t expected = 0;
      for (const std::size_t start : starts) {
        if (start > 0 && start <= size && !(start == size && data[size - 1] == '\r')) {
          expected = start;
        }
      }
      ASSERT_EQ(LineReader::line_start_before(data.data(), size, unix_ends), expected)
          << dump(data) << " cut within its first " << size << " bytes"
          << (unix_ends ? " (Unix line ends)" : "");
    }
  }
}

}  // namespace
}  // namespace linksift
