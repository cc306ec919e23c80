// The line rules: a table of byte sequences and the lines they give, and a
// byte-at-a-time reference reader checked against the buffered one, read on
// one thread and read ahead on a second.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channels.h"
#include "test_support.h"

namespace linksift {
namespace {

using namespace std::string_literals;

// The two ways a reader reads: on its own thread alone, and with a second
// thread that reads the source ahead. Every test of the lines runs both.
// On one thread; read ahead; read ahead at offsets, several reads at once.
enum class Reading { one_thread, ahead, ahead_at_offsets };
constexpr Reading kReadings[] = {Reading::one_thread, Reading::ahead, Reading::ahead_at_offsets};
const char* name_of(Reading reading) {
  switch (reading) {
    case Reading::one_thread:
      return "one thread";
    case Reading::ahead:
      return "read ahead";
    case Reading::ahead_at_offsets:
      break;
  }
  return "read ahead at offsets";
}
// Reads `source` as `reading` says.
void read_so(PieceSource& source, Reading reading) {
  source.read_ahead = reading != Reading::one_thread;
  source.read_at = reading == Reading::ahead_at_offsets;
}
// Whether a round of many is read ahead too: a thread and its wake-ups cost
// far more than a short file's lines, so one round in six is.
bool read_ahead_too(int round) { return round % 6 == 0; }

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

std::vector<std::string> reference_lines(const std::string& data);

// The lines of `data` as the reader gives them; with `runs` set, the
// buffers are marked where a "b" stands and read in runs, and a line passed
// over is taken from the reference where it may be passed over.
std::vector<std::string> read_all(const std::string& data, std::size_t buffer_size,
                                  std::size_t piece = 1 << 20, std::size_t runs = 0,
                                  Reading reading = Reading::one_thread) {
  PieceSource source(data, piece);
  read_so(source, reading);
  LineReader reader(source, 1, "capture", buffer_size);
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
// bytes before any Ctrl-Z hold an LF and no CR.
bool has_unix_line_ends(const std::string& data) {
  const std::string window = data.substr(0, std::min(data.find('\x1a'), LineReader::kLineEndWindow));
  return window.find('\n') != std::string::npos && window.find('\r') == std::string::npos;
}

// The rules read one byte at a time, as plainly as they are stated.
std::vector<std::string> reference_lines(const std::string& data) {
  const bool unix_line_ends = has_unix_line_ends(data);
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
      // LF and no CR: Unix line ends.
      {"LF ends lines", "A\nB\n\nC", "[A][B][][C]"},
      {"LF ends lines, NULs dropped", "\0A\0\n\0"s, "[A][]"},
      {"only a CR after the Ctrl-Z", "A\nB\x1a\r", "[A][B]"},
  };
  for (const auto& c : cases) {
    for (std::size_t buffer : {1, 2, 3, 64}) {
      EXPECT_EQ(joined(read_all(c.bytes, buffer, 2, 0, Reading::ahead)), c.lines)
          << c.name << " (buffer " << buffer << ", read ahead in pieces of 2)";
      EXPECT_EQ(joined(read_all(c.bytes, buffer, 2, 0, Reading::ahead_at_offsets)), c.lines)
          << c.name << " (buffer " << buffer << ", read ahead at offsets in pieces of 2)";
      EXPECT_EQ(joined(read_all(c.bytes, buffer)), c.lines)
          << c.name << " (buffer " << buffer << ")";
    }
    EXPECT_EQ(joined(reference_lines(c.bytes)), c.lines) << c.name << " (reference)";
  }
}

TEST(LineReader, LongLines) {
  const std::string longest(LineReader::kMaxLine, 'x');
  for (const Reading reading : kReadings) {
    SCOPED_TRACE(name_of(reading));
    EXPECT_EQ(read_all(longest + "\r\n" + "B", 4096, 1 << 20, 0, reading),
              (std::vector<std::string>{longest, "B"}));
    for (std::size_t buffer : {4096, 1 << 16, 1 << 18}) {
      EXPECT_EQ(read_all(longest + "\r\n" + longest + "\r" + "B\r", buffer, 1 << 20, 3, reading),
                (std::vector<std::string>{longest, longest, "B"}));
    }
    // NULs are not counted; kept LFs are.
    EXPECT_EQ(read_all(longest + std::string("\0", 1) + "\r", 100, 1 << 20, 0, reading).at(0),
              longest);
  }

  const std::string only_cr = "(only CR ends a line; an LF alone does not)";
  const std::string cr_or_lf = "(a CR or an LF ends a line)";
  const std::string lf_lines = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "123456789\n";
    return s;
  }();
  static const struct {
    const char* name;
    std::string bytes;
    const std::string& reason;
  } too_long[] = {
      {"40,000 bytes", "ok\r" + std::string(40000, 'x') + "\r\n", only_cr},
      {"one byte over", "ok\r" + std::string(LineReader::kMaxLine + 1, 'x'), only_cr},
      {"LF-only line ends after a CR", "ok\r" + lf_lines, only_cr},
      {"Unix line ends", "ok\n" + std::string(40000, 'x') + "\n", cr_or_lf},
  };
  // Found while lines go by in runs, in place in a large buffer, such a line
  // fails as well.
  for (const Reading reading : kReadings) {
    SCOPED_TRACE(name_of(reading));
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "ok\r";
    data += std::string(40000, 'x') + "\r\n";
    PieceSource source(data, 1 << 20);
    read_so(source, reading);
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
                "LINKS.TXT: cannot read line 20001: the line is longer than 32767 bytes " + only_cr);
    }
  }
  for (const auto& c : too_long) {
    for (const auto& [buffer, reading] : {std::pair{7, Reading::one_thread},
                                          {4096, Reading::one_thread},
                                          {1 << 18, Reading::one_thread},
                                          {7, Reading::ahead},
                                          {4096, Reading::ahead},
                                          {1 << 18, Reading::ahead},
                                          {4096, Reading::ahead_at_offsets}}) {
      SCOPED_TRACE(name_of(reading));
      PieceSource source(c.bytes, 1 << 20);
      read_so(source, reading);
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
  };
  for (const auto& c : cases) {
    for (std::size_t buffer : {1, 1000, 32767, 32768, 32769, 65536}) {
      for (std::size_t piece : {7, 4096, 1 << 20}) {
        for (const Reading reading : kReadings) {
          EXPECT_EQ(joined(read_all(c.bytes, buffer, piece, 0, reading)), c.lines)
              << c.name << " (buffer " << buffer << ", pieces of " << piece << ", "
              << name_of(reading) << ")";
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

// No line comes out before the line ends are decided, and the reader waits
// for no more than it takes to decide them.
TEST(LineReader, FirstLineWaitsForTheDecision) {
  static const struct {
    const char* name;
    std::string bytes;
    std::size_t read_before_first_line;
  } cases[] = {
      {"LFs only: the whole window", std::string(40000, 'A').replace(0, 2, "A\n"), 32768},
      {"a CR decides", "A\rB\nC" + std::string(40000, 'x'), 10},
      {"a Ctrl-Z decides", "A\nB\x1a" + std::string(40000, 'x'), 10},
      {"the end decides", "A\nB", 3},
  };
  for (const auto& c : cases) {
    CountingSource source(c.bytes, 10);
    LineReader reader(source, 1, "capture", 4096);
    EXPECT_EQ(reader.read_line(), "A") << c.name;
    EXPECT_EQ(source.handed_out, c.read_before_first_line) << c.name;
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

// Read ahead, the hook runs on the thread that reads the lines, before each
// buffer it takes: when the 100th call raises, 99 buffers have been taken,
// and the source has been read no more than a few buffers further.
TEST(LineReader, ReadAheadRunsTheHookOnTheReadingThreadForEachBuffer) {
  struct Stop {};
  struct AheadSource : PieceSource {
    std::atomic<std::size_t> handed_out{0};
    using PieceSource::PieceSource;
    std::size_t read_some(char* buffer, std::size_t capacity) override {
      const std::size_t n = PieceSource::read_some(buffer, capacity);
      handed_out += n;
      return n;
    }
  };
  AheadSource source(std::string(1 << 20, '\0') + "A\r", 4096);
  source.read_ahead = true;
  LineReader reader(source, 1, "capture", 4096);
  const std::thread::id reading_thread = std::this_thread::get_id();
  int hooks = 0;
  bool read_ahead = false;
  reader.set_read_hook([&] {
    EXPECT_EQ(std::this_thread::get_id(), reading_thread);
    read_ahead = read_ahead || reader.reading_ahead();
    if (++hooks == 100) throw Stop{};
  });
  EXPECT_THROW(reader.read_line(), Stop);
  EXPECT_TRUE(read_ahead);
  EXPECT_GE(source.handed_out, 4096u * 99);
  EXPECT_LE(source.handed_out, 4096u * (99 + 8));
}

// Without a thread to be had, the reader reads on its own thread: the
// same lines, and no failure.
TEST(LineReader, WithoutASecondThreadTheLinesAreReadOnOne) {
  struct NoThreadSource : PieceSource {
    using PieceSource::PieceSource;
    std::thread start_thread(std::function<void()>) override {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  };
  std::string capture;
  for (int i = 0; i < 20000; ++i) capture += "line " + std::to_string(i) + "\r\n";
  NoThreadSource source(capture, 4096);
  source.read_ahead = true;
  LineReader reader(source, 1, "capture", 4096);
  int count = 0;
  while (!reader.at_end()) {
    ASSERT_EQ(reader.read_line(), "line " + std::to_string(count));
    ++count;
    EXPECT_FALSE(reader.reading_ahead());
  }
  EXPECT_EQ(count, 20000);
}

// A source whose reads after the first wait at a gate until it opens, or
// for at most `longest`.
class GatedSource : public ByteSource {
 public:
  GatedSource(std::string data, std::chrono::milliseconds longest)
      : data_(std::move(data)), longest_(longest) {}
  bool reads_ahead() const override { return true; }
  std::size_t read_some(char* buffer, std::size_t capacity) override {
    if (reads_++ > 0) {
      std::unique_lock<std::mutex> hold(lock_);
      waiting = true;
      opened_.wait_for(hold, longest_, [this] { return open_; });
      waiting = false;
    }
    const std::size_t n = std::min(capacity, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void open() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }

  std::atomic<bool> waiting{false};

 private:
  std::string data_;
  std::chrono::milliseconds longest_;
  std::size_t pos_ = 0;
  int reads_ = 0;
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A stop that comes while the reader waits for a buffer that the thread is
// still reading leaves the reader at once, not when the read is done; the
// reader then ends with its thread.
TEST(LineReader, AStopWhileWaitingForTheThreadLeavesAtOnce) {
  struct Stop {};
  GatedSource source("A\rB\r" + std::string(100000, 'x'), std::chrono::seconds(20));
  auto reader = std::make_unique<LineReader>(source, 1, "capture", 4096);
  std::atomic<bool> stop{false};
  reader->set_read_hook([&] {
    if (stop) throw Stop{};
  });
  EXPECT_EQ(reader->read_line(), "A");
  EXPECT_EQ(reader->read_line(), "B");
  std::thread stopper([&] {
    while (!source.waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(reader->read_line(), Stop);
  EXPECT_TRUE(source.waiting);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count(),
            10000);
  stopper.join();
  source.open();
  reader.reset();
}

// A failure of the source comes out when the buffer it should have filled
// is needed, after every line before it, with the reader's thread as on one.
TEST(LineReader, AReadFailureComesAfterEveryLineBeforeIt) {
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += std::string(i % 97, 'a' + i % 26) + "\r\n";
  const std::vector<std::string> all = reference_lines(data);
  for (std::size_t fail_at : {std::size_t{0}, std::size_t{40000}, std::size_t{65536},
                              std::size_t{200001}, data.size()}) {
    for (std::size_t buffer : {4096, 65536}) {
      std::optional<std::vector<std::string>> one_thread;
      for (const Reading reading : kReadings) {
        PieceSource source(data, 1 << 20, fail_at);
        read_so(source, reading);
        LineReader reader(source, 1, "capture", buffer);
        std::vector<std::string> lines;
        try {
          while (!reader.at_end()) lines.emplace_back(reader.read_line());
          ADD_FAILURE() << "no failure at " << fail_at << " (" << name_of(reading) << ")";
        } catch (const ChannelFailure& failure) {
          EXPECT_STREQ(failure.what(), "memory: cannot read: Input/output error");
        }
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), all.begin()))
            << fail_at << " (" << name_of(reading) << ")";
        EXPECT_GE(lines.size() * 100, fail_at > buffer ? fail_at - buffer : 0) << fail_at;
        if (!one_thread) one_thread = lines;
        EXPECT_EQ(lines, *one_thread) << "failing at " << fail_at << ", buffer " << buffer;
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

  // Read ahead, the end comes from the thread.
  PieceSource ahead("A\rB", 2);
  ahead.read_ahead = true;
  LineReader ahead_reader(ahead, 1, "capture", 8);
  EXPECT_EQ(ahead_reader.read_line(), "A");
  EXPECT_EQ(ahead_reader.read_line(), "B");
  EXPECT_TRUE(ahead_reader.at_end());
  EXPECT_TRUE(ahead_reader.at_end());
  EXPECT_THROW(ahead_reader.read_line(), ChannelFailure);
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
      ASSERT_EQ(joined(read_all(data, buffer, 1 + random() % 40)), expected)
          << dump(data) << " (buffer " << buffer << ")";
      ASSERT_EQ(joined(read_all(data, buffer, 1 + random() % 40, 1 + random() % 9)), expected)
          << dump(data) << " (buffer " << buffer << ", in runs)";
      if (read_ahead_too(round)) {
        ASSERT_EQ(joined(read_all(data, buffer, 1 + random() % 40, 0, Reading::ahead)), expected)
            << dump(data) << " (buffer " << buffer << ", read ahead)";
        ASSERT_EQ(joined(read_all(data, buffer, 1 + random() % 40, 1 + random() % 9,
                                  Reading::ahead)),
                  expected)
            << dump(data) << " (buffer " << buffer << ", in runs, read ahead)";
        // Whole reads side by side, or short ones that make each next read
        // wait for the one before.
        const std::size_t piece = round % 2 == 0 ? std::size_t{1} << 20 : 1 + random() % 40;
        ASSERT_EQ(joined(read_all(data, buffer, piece, 1 + random() % 9, Reading::ahead_at_offsets)),
                  expected)
            << dump(data) << " (buffer " << buffer << ", in runs, read ahead at offsets)";
      }
    }
  }
}

// A sifter to go with mark_b: it notes a line that holds "bb" or begins
// with "a ", with the line's size and first byte in the note, and passes
// over the others; its context must be the one given. A line that begins
// with "a " is looked at whether it has a "b" or not.
const int kSiftContext = 0;
constexpr LineStarts kStartsWithASpace = [] {
  LineStarts starts;
  starts.add('a', ' ');
  return starts;
}();
bool sift_bb(const void* context, std::string_view line, const LineMarks&, LineNote& note) {
  if (context != &kSiftContext) return false;
  if (line.find("bb") == std::string_view::npos && line.substr(0, 2) != "a ") return false;
  note.marker_count = static_cast<int>(line.size());
  note.header = line.empty() ? -1 : static_cast<unsigned char>(line[0]);
  return true;
}

// A file read at offsets by several reads at once, whose reads wait until
// others are under way: one read comes back short (the file was cut there,
// or is being added to), or the file holds more than it said, and the bytes
// still come in order, each once.
class WaitingSource : public ByteSource {
 public:
  WaitingSource(std::string data, std::size_t short_read, std::size_t said_size)
      : data_(std::move(data)), short_read_(short_read), said_size_(said_size) {}
  std::size_t read_some(char* buffer, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool reads_ahead() const override { return true; }
  unsigned processors() const override { return 8; }
  bool reads_at() const override { return true; }
  std::optional<std::uint64_t> position() override { return pos_; }
  void seek(std::uint64_t offset) override { pos_ = static_cast<std::size_t>(offset); }
  std::uint64_t size_now() override { return std::min(said_size_, data_.size()); }
  std::size_t read_some_at(char* buffer, std::size_t capacity, std::uint64_t offset) override {
    std::size_t number;
    {
      std::unique_lock<std::mutex> hold(lock_);
      number = reads_++;
      ++in_flight_;
      most_in_flight_ = std::max(most_in_flight_, in_flight_);
      changed_.notify_all();
      // The first reads wait for a few others, so that they go side by side.
      if (number < 8) {
        changed_.wait_for(hold, std::chrono::milliseconds(100), [&] { return in_flight_ >= 2; });
      }
      --in_flight_;
    }
    const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data_.size()));
    std::size_t n = std::min(capacity, data_.size() - at);
    if (number == short_read_) n /= 2;
    std::memcpy(buffer, data_.data() + at, n);
    return n;
  }
  std::size_t most_in_flight() {
    const std::lock_guard<std::mutex> hold(lock_);
    return most_in_flight_;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t short_read_;
  std::size_t said_size_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t reads_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
};

TEST(LineReader, ReadsSideBySideGiveTheBytesInOrder) {
  std::string data;
  for (int i = 0; data.size() < LineReader::kLineEndWindow + 300000; ++i) {
    data += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 70), 'b') + "\r\n";
  }
  const std::vector<std::string> reference = reference_lines(data);
  static const struct {
    const char* name;
    std::size_t short_read;
    std::size_t said_size;
  } cases[] = {
      {"every read whole", ~std::size_t{0}, ~std::size_t{0}},
      {"the first read short", 0, ~std::size_t{0}},
      {"a read short among others", 5, ~std::size_t{0}},
      {"the file holds more than it said", ~std::size_t{0}, LineReader::kLineEndWindow + 50000},
      {"a short read, and more than it said", 3, LineReader::kLineEndWindow + 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingSource source(data, c.short_read, c.said_size);
    LineReader reader(source, 1, "capture", 4096);
    reader.set_marker(mark_b);
    reader.set_sifter(sift_bb, &kSiftContext, &kStartsWithASpace);
    std::vector<std::string> lines;
    while (!reader.at_end()) lines.emplace_back(reader.read_line());
    EXPECT_TRUE(lines == reference) << lines.size() << " lines of " << reference.size();
    EXPECT_GE(source.most_in_flight(), 2u) << "no reads went side by side";
  }
}

// Lines sifted ahead, taken in runs of sifted lines, runs in place and
// single lines by turns, as a run takes them: every line is the reference's,
// each comes with the note of its own bytes, and a line passed over is one
// the sifter passes over. Files past the line-end window, so that most of
// their buffers are read ahead, with runs of special bytes here and there,
// where the reader must cut the lines as the sifter did or not take its
// lines at all.
TEST(LineReader, SiftedLinesAreTheReferenceLines) {
  static const char kAlphabet[] = {'\r', '\n', '\0', '\x1a', 'a', 'b', 'b', ' '};
  std::mt19937 random(451);
  std::size_t sifted_lines = 0;
  std::size_t noted_lines = 0;
  for (int round = 0; round < 60; ++round) {
    const bool without_cr = round % 3 == 2;
    std::string data;
    const std::size_t length = LineReader::kLineEndWindow + random() % 60000;
    while (data.size() < length) {
      // Mostly ordinary lines; now and then a stretch of special bytes.
      if (random() % 50 == 0) {
        for (int i = 0; i < 20; ++i) {
          char c = kAlphabet[random() % sizeof kAlphabet];
          if (c == '\x1a' && random() % 20 != 0) c = 'z';
          data += c;
        }
      }
      const std::size_t size = random() % 30;
      for (std::size_t i = 0; i < size; ++i) data += "abx "[random() % 4];
      data += without_cr ? "\n" : random() % 8 == 0 ? "\r" : "\r\n";
    }
    const std::vector<std::string> reference = reference_lines(data);
    for (const std::size_t buffer : {64, 100, 1000, 4096}) {
      for (const unsigned processors : {2u, 3u, 4u}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer) + ", " + std::to_string(processors) +
                     " processors, round " + std::to_string(round));
        // Read at offsets or not; in whole reads or short ones; and a size
        // that the source says it has, short of its bytes now and then.
        const bool at_offsets = random() % 2 == 0;
        PieceSource source(data, at_offsets && random() % 2 == 0 ? buffer : 1 + random() % 5000);
        source.read_ahead = true;
        source.read_at = at_offsets;
        if (random() % 3 == 0) source.said_size = random() % data.size();
        source.processor_count = processors;
        LineReader reader(source, 1, "capture", buffer);
        reader.set_marker(mark_b);
        reader.set_sifter(sift_bb, &kSiftContext, &kStartsWithASpace);
        std::vector<std::optional<std::string>> lines;
        // Each line taken in place keeps its bytes where they lie until the
        // buffer is about to change.
        std::vector<std::pair<std::string_view, std::string>> in_place;
        std::size_t changes = 0;
        reader.set_change_hook([&] {
          for (const auto& [where, bytes] : in_place) ASSERT_EQ(where, bytes);
          in_place.clear();
          ++changes;
        });
        const auto take_sifted = [&](std::string_view line, const LineNote& note) {
          in_place.emplace_back(line, std::string(line));
          LineNote own;
          ASSERT_TRUE(sift_bb(&kSiftContext, line, LineMarks{}, own)) << dump(line);
          ASSERT_EQ(note.marker_count, own.marker_count) << dump(line);
          ASSERT_EQ(note.header, own.header) << dump(line);
          lines.resize(reader.line_count());
          lines.back() = std::string(line);
          ++sifted_lines;
        };
        const auto take = [&](std::string_view line, const LineMarks&) {
          in_place.emplace_back(line, std::string(line));
          lines.resize(reader.line_count());
          lines.back() = std::string(line);
        };
        while (!reader.at_end()) {
          const std::size_t most = 1 + random() % 300;
          std::size_t taken =
              reader.take_sifted_lines(most, take_sifted, [](const char*, const LineNote&) {});
          taken += reader.take_lines_in_place(most - taken, begins_with_a, take);
          ASSERT_EQ(lines.size() <= reader.line_count(), true);
          lines.resize(reader.line_count());
          if (taken == most && random() % 4 != 0) continue;
          if (reader.at_end()) break;
          lines.emplace_back(std::string(reader.read_line()));
        }
        ASSERT_EQ(lines.size(), reference.size());
        EXPECT_GE(changes, 1u);
        LineNote note;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          const bool noted = sift_bb(&kSiftContext, reference[i], LineMarks{}, note);
          if (processors > 2 && noted) ++noted_lines;
          if (lines[i]) {
            ASSERT_EQ(*lines[i], reference[i]) << "line " << i + 1;
          } else {
            ASSERT_FALSE(noted) << "line " << i + 1 << " passed over: " << dump(reference[i]);
          }
        }
      }
    }
  }
  // Of the lines that matter, those after the window (about half of them)
  // come sifted, but for a few.
  EXPECT_GT(sifted_lines * 5, noted_lines * 2);
}

// A marker that marks the byte "x".
void mark_x(const char* blocks, std::size_t count, std::uint64_t* marks) {
  for (std::size_t w = 0; w < count; ++w) {
    marks[w] = 0;
    for (int k = 0; k < 64; ++k) marks[w] |= std::uint64_t{blocks[64 * w + k] == 'x'} << k;
  }
}

// The marks handed out with a line are those of its own bytes, whatever the
// buffer size and wherever the line lies in the buffer, also when the marker
// is set after reading began; lines gathered across refills, or with bytes
// dropped, come without.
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
      const std::size_t piece = 1 + random() % 300;
      for (const Reading reading : kReadings) {
        if (reading != Reading::one_thread && !read_ahead_too(round)) continue;
        for (const bool marker_later : {false, true}) {
          SCOPED_TRACE(std::string(name_of(reading)) + (marker_later ? ", marker set later" : ""));
          PieceSource source(data, piece);
          read_so(source, reading);
          LineReader reader(source, 1, "capture", buffer);
          if (!marker_later) reader.set_marker(mark_x);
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
            if (marker_later) reader.set_marker(mark_x);
          }
          while (lines.size() < reader.line_count()) lines.push_back("(no x)");
          std::vector<std::string> reference = reference_lines(data);
          for (std::size_t i = 0; i < reference.size() && i < lines.size(); ++i) {
            if (lines[i] == "(no x)" && reference[i].find('x') == std::string::npos) {
              lines[i] = reference[i];
            }
          }
          ASSERT_EQ(joined(lines), expected) << dump(data) << " (buffer " << buffer << ")";
        }
      }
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
      for (const Reading reading : kReadings) {
        ASSERT_EQ(joined(read_all(data, buffer, piece, 0, reading)), expected)
            << "round " << round << ", buffer " << buffer << ", pieces of " << piece << ", "
            << name_of(reading) << ", the bytes from " << edge << ": "
            << dump(data.substr(edge));
      }
    }
  }
}

TEST(BufferedWriter, KeepsOrderAcrossBlockSizes) {
  struct StringSink : ByteSink {
    std::string data;
    int writes = 0;
    std::size_t write_some(const char* bytes, std::size_t size) override {
      data.append(bytes, size);
      ++writes;
      return size;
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

// A sink that takes a few bytes a write and fails one chosen write: what it
// did not take waits in the writer, and a later flush writes each byte once.
TEST(BufferedWriter, AFailedFlushKeepsWhatWasNotWritten) {
  struct FlakySink : ByteSink {
    std::string data;
    int calls = 0;
    int fail_at = 0;
    std::size_t write_some(const char* bytes, std::size_t size) override {
      if (++calls == fail_at) throw ChannelFailure(2, "x", "cannot write", "Interrupted");
      const std::size_t n = size < 3 ? size : 3;
      data.append(bytes, n);
      return n;
    }
  };
  for (int fail_at : {1, 2, 3}) {
    FlakySink sink;
    sink.fail_at = fail_at;
    BufferedWriter writer(sink, 16);
    writer.write("abcdefgh");
    EXPECT_THROW(writer.flush(), ChannelFailure) << fail_at;
    EXPECT_EQ(sink.data.size() + writer.waiting(), 8u) << fail_at;
    writer.flush();
    EXPECT_EQ(sink.data, "abcdefgh") << fail_at;
    EXPECT_EQ(writer.waiting(), 0u) << fail_at;
  }
}

// Bytes built in a room wait like written ones once committed, in order
// with the writes around them; a room that is not committed leaves nothing,
// and a room larger than the buffer grows it.
TEST(BufferedWriter, RoomsTakeTheirBytesInOrder) {
  struct StringSink : ByteSink {
    std::string data;
    std::size_t write_some(const char* bytes, std::size_t size) override {
      data.append(bytes, size);
      return size;
    }
  } sink;
  BufferedWriter writer(sink, 8);
  const auto build = [&writer](std::string_view bytes, std::size_t room) {
    char* at = writer.reserve(room);
    bytes.copy(at, bytes.size());
    writer.commit(bytes.size());
  };
  writer.write("ab");
  build("cde", 6);  // fits after "ab"
  EXPECT_EQ(sink.data, "");
  build("fg", 5);  // does not fit: what waits is written first
  EXPECT_EQ(sink.data, "abcde");
  writer.reserve(8);  // never committed
  build("0123456789ABCDEF", 20);  // larger than the buffer
  writer.write("h");
  writer.flush();
  EXPECT_EQ(sink.data, "abcdefg0123456789ABCDEFh");
  EXPECT_EQ(writer.waiting(), 0u);
}

// A sink written behind: it takes at most `take` bytes a write and notes
// the writes made on another thread than the test's, and any two writes
// that overlap. A write numbered `fail_at` (1-based) fails.
struct BehindSink : ByteSink {
  std::string data;
  std::size_t take = 5;
  int fail_at = 0;
  int calls = 0;
  std::atomic<int> behind{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::thread::id test_thread = std::this_thread::get_id();
  // While set, the sink says it is being emptied; while `held`, a write
  // waits for it to be let go (for a second at most).
  std::atomic<bool> emptying{false};
  std::atomic<bool> held{false};

  bool writes_behind() const override { return true; }
  bool being_emptied() const override { return emptying; }
  std::size_t write_some(const char* bytes, std::size_t size) override {
    for (int i = 0; held && i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (inside++ != 0) overlapped = true;
    if (std::this_thread::get_id() != test_thread) ++behind;
    std::this_thread::yield();
    const bool fails = ++calls == fail_at;
    const std::size_t n = std::min(size, take);
    if (!fails) data.append(bytes, n);
    --inside;
    if (fails) throw ChannelFailure(2, "x", "cannot write", "No space left on device");
    return n;
  }
};

// Writes, lines, rooms and flushes in a random mix reach a sink written
// behind in order, one write at a time, the full buffers on the thread,
// while the sink is being emptied too.
TEST(BufferedWriter, WrittenBehindKeepsTheOrder) {
  std::mt19937 random(7);
  // The last grows its buffers to the size written behind.
  const std::pair<std::size_t, std::size_t> sizes[] = {
      {8, 8}, {16, 16}, {64, 64}, {8, BufferedWriter::kBehindBufferSize}};
  for (const auto& [buffer, behind_size] : sizes) {
    for (const int emptied_at : {0, 1000}) {
      SCOPED_TRACE(emptied_at);
      BehindSink sink;
      sink.emptying = emptied_at > 0;
      std::string expected;
      {
        BufferedWriter writer(sink, buffer, behind_size);
        for (int step = 0; step < 2000; ++step) {
          if (step == emptied_at) sink.emptying = false;
          const std::string bytes(random() % 24, static_cast<char>('a' + step % 26));
          switch (random() % 8) {
            case 0:
              writer.write_line(bytes);
              expected += bytes + "\r\n";
              break;
            case 1: {
              char* at = writer.reserve(bytes.size() + random() % 4);
              bytes.copy(at, bytes.size());
              writer.commit(bytes.size());
              expected += bytes;
              break;
            }
            case 2:
              if (random() % 16 == 0) writer.flush();
              break;
            default:
              writer.write(bytes);
              expected += bytes;
          }
        }
        writer.flush();
        EXPECT_EQ(writer.waiting(), 0u);
      }
      EXPECT_EQ(sink.data, expected) << "buffer " << buffer;
      EXPECT_GT(sink.behind, 0) << "buffer " << buffer;
      EXPECT_FALSE(sink.overlapped) << "buffer " << buffer;
    }
  }
}

// A write behind that fails is raised by the next call that hands bytes on
// or flushes, and only once; the bytes it did not take wait before the
// newer ones, and a later flush writes every byte once, in order.
TEST(BufferedWriter, AFailureBehindIsRaisedByTheNextCallAndLosesNoByte) {
  for (int fail_at : {1, 2, 3}) {
    BehindSink sink;
    sink.take = 3;
    sink.fail_at = fail_at;
    BufferedWriter writer(sink, 8, 8);
    writer.write("abcdefgh");
    writer.write("ij");  // hands "abcdefgh" on behind
    EXPECT_NE(writer.failed_behind(), BufferedWriter::kNoFailure) << fail_at;
    const std::uint64_t order = writer.failed_behind();
    EXPECT_THROW(writer.write("klmnopq"), ChannelFailure) << fail_at;
    EXPECT_EQ(writer.failure_order(), order) << fail_at;
    EXPECT_EQ(writer.failed_behind(), BufferedWriter::kNoFailure) << fail_at;
    writer.write("klmnopq");
    writer.flush();
    EXPECT_EQ(sink.data, "abcdefghijklmnopq") << fail_at;
    EXPECT_EQ(writer.waiting(), 0u) << fail_at;
  }
}

// While the sink is being emptied, full buffers wait for it without the
// writer waiting; a failure on one of them is raised once, and the bytes
// the sink did not take, of that buffer and of those after it, wait in
// order before the newer ones.
TEST(BufferedWriter, BuffersWaitWhileTheSinkIsEmptiedAndAFailureAmongThemLosesNoByte) {
  for (int fail_at : {0, 1, 3, 7}) {
    SCOPED_TRACE(fail_at);
    BehindSink sink;
    sink.take = 3;
    sink.fail_at = fail_at;
    sink.emptying = true;
    sink.held = true;
    std::string expected;
    BufferedWriter writer(sink, 8, 8);
    for (char c = 'a'; c < 'a' + 6; ++c) {
      writer.write(std::string(7, c));  // hands the one before on
      expected += std::string(7, c);
    }
    // Five buffers wait; none is written yet.
    EXPECT_EQ(sink.calls, 0);
    sink.emptying = false;
    sink.held = false;
    const std::uint64_t order = writer.failed_behind();
    if (fail_at != 0) {
      EXPECT_NE(order, BufferedWriter::kNoFailure);
      EXPECT_THROW(writer.write("xyz"), ChannelFailure);
      EXPECT_EQ(writer.failure_order(), order);
      EXPECT_EQ(writer.failed_behind(), BufferedWriter::kNoFailure);
    } else {
      EXPECT_EQ(order, BufferedWriter::kNoFailure);
    }
    writer.write("z");
    writer.flush();
    EXPECT_EQ(sink.data, expected + "z");
    EXPECT_EQ(writer.waiting(), 0u);
    EXPECT_FALSE(sink.overlapped);
  }
}

// Where no thread can be started, the writer writes on the caller's thread,
// as it does a sink that is not written behind.
TEST(BufferedWriter, WithoutAThreadTheBytesAreWrittenHere) {
  struct NoThreadSink : BehindSink {
    std::thread start_thread(std::function<void()>) override {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  } sink;
  std::string expected;
  {
    BufferedWriter writer(sink, 8, 8);
    for (int i = 0; i < 100; ++i) {
      writer.write_line(std::to_string(i));
      expected += std::to_string(i) + "\r\n";
    }
    writer.flush();
  }
  EXPECT_EQ(sink.data, expected);
  EXPECT_EQ(sink.behind, 0);
}

// A discard waits for the buffer on its way: nothing is written after it.
TEST(BufferedWriter, ADiscardWaitsForTheWriteBehind) {
  struct SlowSink : ByteSink {
    std::atomic<bool> writing{false};
    bool writes_behind() const override { return true; }
    std::size_t write_some(const char*, std::size_t size) override {
      writing = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      writing = false;
      return size;
    }
  } sink;
  BufferedWriter writer(sink, 8, 8);
  writer.write("abcdefgh");
  writer.write("i");
  writer.discard();
  EXPECT_FALSE(sink.writing);
  EXPECT_EQ(writer.waiting(), 0u);
}

}  // namespace
}  // namespace linksift
