// LineReader: cuts the capture's lines out of a byte source by its exact line
// rules, with the marks of their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bits.h"
#include "failure.h"
#include "line_marks.h"
#include "text.h"

namespace linksift {

// Where a LineReader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `capacity` bytes into `buffer`; 0 means the data has ended.
  // Raises a ChannelFailure when reading fails.
  virtual std::size_t read_some(char* buffer, std::size_t capacity) = 0;
};

// A piece of a byte stream as read, with the maps of its bytes: bit i of
// `low` is set when byte i is at most Ctrl-Z (every byte that ends or shapes
// a line is, and few others), bit i of `marks` when the marker marked it.
// Bits are grouped in words of 64 (bit i in word i / 64), and a word of zeros
// to spare follows the last; `bytes` has kMarkReach bytes past the capacity,
// rounded up to whole words, that a marker may read.
struct Block {
  explicit Block(std::size_t capacity = 0);

  std::vector<char> bytes;
  std::vector<std::uint64_t> low;
  std::vector<std::uint64_t> marks;
  std::size_t capacity = 0;
  std::size_t size = 0;  // bytes read into it
  bool marked = false;   // `marks` holds the marker's bits
  // The block ends where a line begins: no line of it goes on into the
  // next block, and a CR at its end has no LF after it.
  bool whole_lines = false;
};

// Maps the `size` bytes of `block`; a null marker marks nothing.
void map_block(Block& block, ByteMarker marker);

// Hands a LineReader the blocks of its source, read and mapped elsewhere.
class BlockFeed {
 public:
  virtual ~BlockFeed() = default;
  // Exchanges `block` for the next block of the source, mapped with
  // `marker` (the same one at every call); its size is 0 once the data has
  // ended. Raises the source's failure where the data ended by one. False
  // when the feed does not run: the reader then reads the source itself.
  // `watch` runs while it waits; what it raises leaves `block` as it was.
  virtual bool next(Block& block, ByteMarker marker, const std::function<void()>& watch) = 0;
};

// A line longer than LineReader::kMaxLine: the failure names the line by
// its number in the stream.
class LineTooLong : public ChannelFailure {
 public:
  LineTooLong(int channel, std::string name, std::uint64_t line, std::string reason);
  // The same failure of the line numbered `line`.
  LineTooLong numbered(std::uint64_t line) const;
};

// Cuts lines out of a byte stream. The first kLineEndWindow bytes of the
// stream (before any Ctrl-Z; NULs count) decide its line ends: when they hold
// more lone LFs (LFs whose byte before in the stream is not a CR) than CRs,
// the stream has Unix line ends. The lines up to the first lone LF are the
// same either way: a source that may wait (a pipe) gives them as they come,
// and is read to the window's end only when a lone LF is met; any other
// source is read to the window's end before its first line.
// - CR ends a line and is not part of it; an LF directly after it is taken
//   as part of the line end; any other byte stays for the next line.
// - With Unix line ends, an LF ends a line too and is not part of it.
// - Otherwise an LF does not end a line: it stays in the text, and so does a
//   CR that comes directly after such a kept LF (that CR ends nothing).
//   "Directly" means the next byte of the stream; the LF of a CR LF line end
//   is not a kept LF.
// - NUL is dropped.
// - Ctrl-Z (0x1A), or the end of the stream, ends the data; the bytes
//   collected so far are the last line, even none.
// - A line longer than kMaxLine bytes (NULs not counted) is a failure.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 32767;
  static constexpr std::size_t kLineEndWindow = 32768;

  LineReader(ByteSource& source, int channel, std::string name,
             std::size_t buffer_size);
  // A reader of some of the blocks of `stream`'s bytes, cut at line starts
  // (see line_start_before): the same channel and name, its blocks of
  // `block_size` bytes from `feed` only, its own block among them. Its
  // count of lines starts at 0. cut_as gives it the line ends and the
  // marker before it reads.
  LineReader(const LineReader& stream, BlockFeed& feed, std::size_t block_size);
  void cut_as(const LineReader& stream);

  // The stream's bytes in order, for a reader whose lines are cut by other
  // readers: the window that decides the line ends first. Up to `capacity`
  // bytes; 0 once the stream has ended. No line may have been read.
  std::size_t read_bytes(char* to, std::size_t capacity);
  // Reads the window that decides the line ends, unless done.
  void read_line_end_window() {
    if (!line_ends_known_) decide_line_ends();
  }
  bool unix_line_ends() const { return unix_line_ends_; }
  // The position just after the last line end in [0, size) that these bytes
  // decide by themselves, when bytes[0] begins a line that follows a line
  // end; 0 when there is none. A CR at size - 1 decides nothing: an LF may
  // follow it.
  static std::size_t line_start_before(const char* bytes, std::size_t size, bool unix_ends);
  // At the end of a block of whole lines: the next line is in another.
  bool at_whole_block_end() const { return pos_ == block_.size && block_.whole_lines; }

  bool at_end();
  // REQUIRES: !at_end(), else raises a failure. The view stays valid until
  // the next call of at_end or read_line.
  std::string_view read_line();
  // The same line and the marks of its bytes (see LineMarks): set for a line
  // read in place from a buffer marked by the marker, else none. The marks
  // stay valid as long as the line.
  std::string_view read_line(LineMarks& marks);
  // Takes up to `most` lines that lie whole in the buffer with their line
  // ends, as read_line(marks) would give them, and hands some of them to
  // take(line, marks): every line that holds a marked byte, and every line
  // at whose first byte `starts_candidate(first)` is true (it may read the byte
  // after it too). Any other line is passed over, only counted; without a
  // marker every line is handed on. Stops early at a line that needs more
  // than the buffer, at the buffer's end and at the end of the data, all
  // left to at_end and read_line. Returns the number of lines taken, handed
  // on or not; a failure raised by `take` leaves at once, the line counted.
  template <typename StartTest, typename Take>
  std::size_t take_lines_in_place(std::size_t most, StartTest starts_candidate, Take take);
  // The marker of every buffer filled from now on; nullptr marks none.
  void set_marker(ByteMarker marker) { marker_ = marker; }
  ByteMarker marker() const { return marker_; }
  // Whether the source is a regular file: one whose reads end by themselves,
  // so that the reader may be read on a worker.
  void set_source_regular(bool regular) { source_regular_ = regular; }
  bool source_regular() const { return source_regular_; }
  // The number of lines returned so far.
  std::uint64_t line_count() const { return lines_; }
  // True once the data has ended at a Ctrl-Z, with bytes after it unread.
  bool ended_at_ctrl_z() const;
  // `hook` runs before every read from the source, also inside a long line
  // (a place to look for a request to stop); a failure it raises leaves the
  // at_end or read_line that was reading, and the line begun is lost.
  void set_read_hook(std::function<void()> hook) { read_hook_ = std::move(hook); }

 private:
  // Reads the window that decides the line ends into ahead_, on a source
  // that may wait only as far as its first read without a lone LF.
  void decide_line_ends();
  // Reads the rest of the window into ahead_ and decides the line ends.
  void read_rest_of_window();
  // Reads the window's next bytes to the end of ahead_ and counts them;
  // false once the source has ended, which closes the window.
  bool read_window_bytes();
  // Counts the CRs and lone LFs of `n` bytes that follow those counted so
  // far; decides the line ends once the window is closed.
  void count_window(const char* bytes, std::size_t n);
  void close_window();
  // Whether an LF that the line rules would keep in the text ends the line:
  // asked where the reader meets it, so that the whole window is counted first.
  bool lone_lf_ends_line();
  // Up to `capacity` bytes, from what was read ahead first, then from the
  // source; 0 once the stream has ended.
  std::size_t take_bytes(char* to, std::size_t capacity);
  // The read hook, then one read from the source.
  std::size_t read_source(char* to, std::size_t capacity);
  bool fill();  // false when the stream has ended
  // The first position in [from, limit) whose byte ends or shapes a line,
  // or `limit`. REQUIRES: limit <= block_.size.
  std::size_t find_special(std::size_t from, std::size_t limit) const;
  // The next line as a view into the buffer, when the buffer holds it whole
  // with its line end and the line has no byte to drop or keep specially.
  std::optional<std::string_view> take_line_in_place();
  // The next line, gathered in line_ across refills, NULs dropped.
  std::string_view collect_line();
  // After a CR that ended a line: takes a directly following LF.
  void skip_lf_after_cr();
  [[noreturn]] void fail_too_long() const;

  ByteSource& source_;
  int channel_;
  std::string name_;
  std::size_t capacity_;  // how many bytes a read of the source may take
  Block block_;            // the bytes being cut into lines, pos_ the next one
  ByteMarker marker_ = nullptr;
  BlockFeed* feed_ = nullptr;
  bool source_regular_ = false;
  std::size_t pos_ = 0;
  bool data_ended_ = false;
  std::uint64_t lines_ = 0;
  Text line_;  // storage for lines that cannot be shown in place

  bool line_ends_known_ = false;
  bool unix_line_ends_ = false;
  // The window's count so far: until it is closed (full, at a Ctrl-Z or at
  // the end of the stream), no lone LF has been cut and the lines are cut
  // with CR line ends.
  bool window_closed_ = false;
  bool window_after_cr_ = false;  // the last byte counted is a CR
  std::size_t window_size_ = 0;
  std::size_t window_crs_ = 0;
  std::size_t window_lone_lfs_ = 0;
  bool source_ended_ = false;    // the source has answered 0
  // The bytes read to decide the line ends, [ahead_taken_, ahead_end_) not
  // yet taken by a fill.
  std::vector<char> ahead_;
  std::size_t ahead_taken_ = 0;
  std::size_t ahead_end_ = 0;
  std::function<void()> read_hook_;
};

// The bytes that end or shape a line; every other byte goes into the text.
namespace line_bytes {
inline constexpr char kCR = '\r';
inline constexpr char kLF = '\n';
inline constexpr char kNUL = '\0';
inline constexpr char kCtrlZ = '\x1a';
inline bool is_special(char c) {
  constexpr std::uint32_t kSpecialBits = 1u << kCR | 1u << kLF | 1u << kNUL | 1u << kCtrlZ;
  const auto b = static_cast<unsigned char>(c);
  return b <= kCtrlZ && (kSpecialBits >> b & 1u) != 0;
}
}  // namespace line_bytes

// Implementation details: the 64 bits of the map from `from` on, out of the
// two words they lie in (the map has a word to spare at its end), so that a
// line shorter than 64 bytes takes one look.
inline std::size_t LineReader::find_special(std::size_t from, std::size_t limit) const {
  while (from < limit) {
    const std::uint64_t* words = block_.low.data() + from / 64;
    const unsigned shift = from % 64;
    const std::uint64_t low = words[0] >> shift | (words[1] << 1) << (63 - shift);
    if (low == 0) {
      from += 64;
      continue;
    }
    const std::size_t at = from + count_trailing_zeros(low);
    if (at >= limit) return limit;
    if (line_bytes::is_special(block_.bytes[at])) return at;
    from = at + 1;  // a tab or another low byte that is text
  }
  return limit;
}

// Most lines lie whole in the buffer and end at their first special byte: a
// CR with its look-ahead byte in the buffer too, or an LF that ends lines.
inline std::optional<std::string_view> LineReader::take_line_in_place() {
  const std::size_t stop = block_.size - pos_ > kMaxLine ? pos_ + kMaxLine : block_.size;
  const std::size_t at = find_special(pos_, stop);
  if (at == stop) return std::nullopt;
  std::size_t next = at + 1;
  if (block_.bytes[at] == line_bytes::kCR) {
    if (next == block_.size) return std::nullopt;
    if (block_.bytes[next] == line_bytes::kLF) ++next;
  } else if (block_.bytes[at] != line_bytes::kLF || !unix_line_ends_) {
    return std::nullopt;
  }
  const std::string_view line(block_.bytes.data() + pos_, at - pos_);
  pos_ = next;
  ++lines_;
  return line;
}

// Implementation details: from a line whose start is no candidate up to the
// next marked byte, lines are found by their ends in the low-byte map and
// only counted; a line that holds the mark, or whose start is one, goes by
// take_line_in_place. So is every line whose end the map cannot tell alone:
// one with a NUL, a Ctrl-Z or a kept LF, one that is too long, and the one
// that ends with the buffer's last byte (a CR there waits for the byte after
// it). The buffer and its maps stay in locals.
template <typename StartTest, typename Take>
std::size_t LineReader::take_lines_in_place(std::size_t most, StartTest starts_candidate,
                                            Take take) {
  using namespace line_bytes;
  const char* const buffer = block_.bytes.data();
  const std::uint64_t* const low = block_.low.data();
  const std::uint64_t* const marks = block_.marked ? block_.marks.data() : nullptr;
  const std::size_t end = block_.size;
  const bool unix_ends = unix_line_ends_;
  std::size_t taken = 0;
  while (taken < most && pos_ < end) {
    if (marks != nullptr && !starts_candidate(buffer + pos_)) {
      // The next marked byte, or the buffer's last byte.
      std::size_t limit = end - 1;
      {
        std::size_t word = pos_ / 64;
        std::uint64_t bits = marks[word] & (~std::uint64_t{0} << (pos_ % 64));
        while (bits == 0 && ++word * 64 < limit) bits = marks[word];
        if (bits != 0) {
          const std::size_t mark = word * 64 + count_trailing_zeros(bits);
          if (mark < limit) limit = mark;
        }
      }
      const std::size_t room = most - taken;
      std::size_t start = pos_;  // of the line looked at
      std::size_t from = start;  // where the look for its end goes on
      std::size_t count = 0;
      while (from < limit) {
        std::size_t word = from / 64;
        std::uint64_t bits = low[word] & (~std::uint64_t{0} << (from % 64));
        while (bits == 0 && ++word * 64 < limit) bits = low[word];
        if (bits == 0) break;
        const std::size_t at = word * 64 + count_trailing_zeros(bits);
        if (at >= limit) break;
        const char c = buffer[at];
        std::size_t next;
        if (c == kCR) {
          next = at + 1 + (buffer[at + 1] == kLF);
        } else if (c == kLF && unix_ends) {
          next = at + 1;
        } else if (c == kNUL || c == kCtrlZ || c == kLF) {
          break;
        } else {
          from = at + 1;  // a tab or another low byte that is text
          continue;
        }
        if (at - start >= kMaxLine) break;
        ++count;
        start = from = next;
        if (count == room || starts_candidate(buffer + next)) break;
      }
      pos_ = start;
      lines_ += count;
      taken += count;
      if (taken == most) break;
    }
    // A line with a mark, or one whose start is a candidate or that the map cannot
    // tell alone.
    const std::size_t first = pos_;
    const std::optional<std::string_view> line = take_line_in_place();
    if (!line) break;
    ++taken;
    take(*line, marks != nullptr ? LineMarks{marks, first} : LineMarks{});
  }
  return taken;
}

}  // namespace linksift
