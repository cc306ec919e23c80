// TextChannels: numbered channels onto text files, the line reader with its
// exact line rules, and the buffered writer under every output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "line_marks.h"
#include "text.h"

namespace linksift {

class LineReader;

enum class ChannelMode {
  input,   // reads an existing file
  output,  // creates the file or empties it, then writes it
};

// The run's four files, each on its own channel: its name and its role. The
// capture's name is the one typed on the command line; this one when none is
// typed.
enum RunChannel : int {
  kCaptureChannel = 1,
  kListChannel = 2,
  kPageChannel = 3,
  kRegisterChannel = 4,
};
struct RunFile {
  RunChannel channel;
  std::string_view name;
  ChannelMode mode;
  std::string_view role;
};
inline constexpr RunFile kRunFiles[] = {
    {kCaptureChannel, "links.txt", ChannelMode::input,
     "the capture, read line by line to its end"},
    {kListChannel, "links2.txt", ChannelMode::output,
     "the text list: every group header and item"},
    {kPageChannel, "links2.htm", ChannelMode::output,
     "the HTML page: the same groups and items in a page frame"},
    {kRegisterChannel, "links.tmp", ChannelMode::output,
     "the register: every item reported in this run, one per line; opened "
     "first of the outputs and closed last, its lock keeps a second run out"},
};
constexpr const RunFile& run_file(RunChannel channel) { return kRunFiles[channel - 1]; }

// What went wrong, for whoever words it for the user.
enum class FailureKind {
  other,          // a misused channel, the screen log, the keyboard
  cannot_open,    // an input that cannot be opened
  cannot_create,  // an output that cannot be created or emptied
  // An output the run must not write: the capture or another output under a
  // second name, or a symbolic link that another user owns.
  refused,
  busy,  // an output that another run holds locked
  cannot_read,
  cannot_write,
  cannot_close,
};

// The one failure of the input/output layer: what failed (the file name as
// given), the operation, the system's reason, and its kind. `what()` is
// "NAME: OPERATION: REASON".
class ChannelFailure : public std::runtime_error {
 public:
  ChannelFailure(int channel, std::string name, std::string operation,
                 std::string reason, FailureKind kind = FailureKind::other);

  // The channel the failure arose on; 0 for the screen log, the keyboard
  // and the check of outputs before they are opened.
  int channel() const { return channel_; }
  const std::string& name() const { return name_; }
  const std::string& operation() const { return operation_; }
  const std::string& reason() const { return reason_; }
  FailureKind kind() const { return kind_; }

 private:
  int channel_;
  std::string name_;
  std::string operation_;
  std::string reason_;
  FailureKind kind_;
};

// Builds a failure from the current meaning of a system error number.
ChannelFailure system_failure(int channel, std::string_view name,
                              std::string_view operation, int error_number,
                              FailureKind kind = FailureKind::other);

class TextChannels {
 public:
  static constexpr int kMaxChannel = 255;

  TextChannels() = default;
  TextChannels(const TextChannels&) = delete;
  TextChannels& operator=(const TextChannels&) = delete;
  virtual ~TextChannels() = default;

  // Opens `name` on the closed `channel`. REQUIRES: 1 <= channel <= 255.
  // Trailing blanks of `name` are dropped. The name is taken as it stands
  // when a file of that name exists; else each of its components is matched
  // in any letter case (a to z only), the first match in unsigned byte order
  // winning; else it stands as given (and an output is created so).
  //
  // An output is refused (kind refused) when it is the same file as one open
  // on any channel, or when its name is a symbolic link that another user
  // than the one running the program owns; the user's own link is followed,
  // a dangling one too. An output that is a regular file is locked for as
  // long as its channel stays open, and only then emptied; one that another
  // process holds locked fails with kind busy and stays as it was. Devices
  // and FIFOs are neither locked nor emptied.
  virtual void open_channel(int channel, std::string_view name,
                            ChannelMode mode) = 0;
  // Raises, before any of `names` is opened for output, the failure that
  // opening it would raise for what can be known beforehand: a directory, a
  // symbolic link that another user owns, a file open on a channel, a file
  // reached by two of `names`. Creates, empties and locks nothing;
  // open_channel checks again.
  virtual void check_outputs(const std::vector<std::string_view>& names) = 0;
  // Raises a failure (channel 0, "standard output", kind refused) when
  // standard output is a regular file that is the file open on the input
  // `channel` (none when it is closed) or the file one of `outputs` leads
  // to, by whatever name either reached it: the screen log would be written
  // into the capture as it is read, or mixed into an output. An output that
  // cannot be looked at counts as no such file; check_outputs reports it.
  // Creates, empties and locks nothing.
  virtual void check_screen_apart_from(int channel,
                                       const std::vector<std::string_view>& outputs) = 0;
  // Writes what is waiting and closes; does nothing on a closed channel. The
  // channel is closed afterwards even when the failure is raised.
  virtual void close_channel(int channel) = 0;
  // Closes every open channel, the lowest number first (so the register,
  // whose lock keeps other runs out, after the list and the page); raises the
  // first failure after all are closed.
  virtual void close_all() = 0;
  // True when no byte of data is left on the input `channel`.
  virtual bool at_end(int channel) = 0;
  // The next line of the input `channel`, without its line end. The view
  // stays valid until the next operation on that channel.
  virtual std::string_view read_line(int channel) = 0;
  // The same line with the marks of its bytes, as the marker set by
  // mark_bytes gave them; a line without marks when none is set.
  virtual std::string_view read_line(int channel, LineMarks& marks) = 0;
  // The line reader of the input `channel`, for a caller that takes many
  // lines: at_end and read_line of the channel are its own.
  virtual LineReader& line_reader(int channel) = 0;
  // Marks the bytes of every buffer the input `channel` fills from now on
  // with `marker`; nullptr marks none.
  virtual void mark_bytes(int channel, ByteMarker marker) = 0;
  // Calls `watch` before each read that refills the input `channel`'s
  // buffer, so at least once per buffer of bytes, inside a line as well;
  // what it raises comes out of at_end or read_line. An empty function
  // takes the watch away.
  virtual void watch_fills(int channel, std::function<void()> watch) = 0;
  // `text` followed by CR LF.
  virtual void write_line(int channel, std::string_view text) = 0;
  // `text` alone; the next write continues the same line.
  virtual void write_text(int channel, std::string_view text) = 0;
  // Room for `size` bytes on the output `channel`, to build them where they
  // are to be written from: nothing built there is written before
  // commit_text. What waited on the channel before may be written out
  // first. Raises as write_text does. The room lasts until the next
  // operation on `channel`; operations on other channels leave it alone.
  // Unless a system layer gives its own, the room lies apart and
  // commit_text hands its bytes to write_text.
  virtual char* reserve_text(int channel, std::size_t size);
  // Writes the first `size` bytes of the room reserve_text gave last, as
  // write_text of them would. REQUIRES: `size` is at most the room's size,
  // and nothing else was done on `channel` since.
  virtual void commit_text(int channel, std::size_t size);

 private:
  // The rooms apart, by channel.
  std::vector<Text> rooms_;
};

// The reasons of the refused outputs, the same on every system: one that is
// the same file as the one on channel `holder` or named `holder_name`, and a
// symbolic link that another user owns.
std::string same_file_reason(int holder, std::string_view holder_name);
inline constexpr std::string_view kForeignLinkReason =
    "it is a symbolic link that another user owns";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kScreenName = "standard output";
inline constexpr std::string_view kScreenIsCaptureReason =
    "it is the capture file; write the screen log elsewhere";
// Why standard output may not lead to the output `output`.
std::string screen_is_output_reason(std::string_view output);

// Where a LineReader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `capacity` bytes into `buffer`; 0 means the data has ended.
  // Raises a ChannelFailure when reading fails.
  virtual std::size_t read_some(char* buffer, std::size_t capacity) = 0;
};

// Where a BufferedWriter puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes at least one of the `size` (> 0) bytes and returns how many it
  // wrote, or raises (a ChannelFailure, or a stop) having written none.
  virtual std::size_t write_some(const char* data, std::size_t size) = 0;
  // Writes all `size` bytes, or raises on the first write that fails.
  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const std::size_t n = write_some(data, size);
      data += n;
      size -= n;
    }
  }
};

// Cuts lines out of a byte stream. The first kLineEndWindow bytes of the
// stream (before any Ctrl-Z; NULs count) decide its line ends: when they hold
// at least one LF and no CR, the stream has Unix line ends. No line is
// delivered before that is decided.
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
  // at whose first byte `begins_loud(first)` is true (it may read the byte
  // after it too). Any other line is passed over, only counted; without a
  // marker every line is handed on. Stops early at a line that needs more
  // than the buffer, at the buffer's end and at the end of the data, all
  // left to at_end and read_line. Returns the number of lines taken, handed
  // on or not; a failure raised by `take` leaves at once, the line counted.
  template <typename Loud, typename Take>
  std::size_t take_lines_in_place(std::size_t most, Loud begins_loud, Take take);
  // The marker of every buffer filled from now on; nullptr marks none.
  void set_marker(ByteMarker marker) { marker_ = marker; }
  // The number of lines returned so far.
  std::uint64_t line_count() const { return lines_; }
  // `hook` runs before every read from the source, also inside a long line
  // (a place to look for a request to stop); a failure it raises leaves the
  // at_end or read_line that was reading, and the line begun is lost.
  void set_read_hook(std::function<void()> hook) { read_hook_ = std::move(hook); }

 private:
  // Reads the window that decides the line ends into ahead_; on a pipe it
  // waits for no more than the window's end, a CR, a Ctrl-Z or the end of
  // the stream.
  void decide_line_ends();
  // Up to `capacity` bytes, from what was read ahead first, then from the
  // source; 0 once the stream has ended.
  std::size_t take_bytes(char* to, std::size_t capacity);
  // The read hook, then one read from the source.
  std::size_t read_source(char* to, std::size_t capacity);
  bool fill();  // false when the stream has ended
  // The first position in [from, limit) whose byte ends or shapes a line,
  // or `limit`. REQUIRES: limit <= end_.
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
  std::size_t capacity_;     // how many bytes a fill may read
  // capacity_, rounded up to whole words of 64, and kMarkReach bytes that
  // a marker may read past them
  std::vector<char> buffer_;
  // Bit i of the buffer's low-byte map is set when byte i of the buffer is
  // at most Ctrl-Z: every byte that ends or shapes a line is, and few others.
  // A word of zeros to spare follows the buffer's words.
  std::vector<std::uint64_t> low_map_;
  ByteMarker marker_ = nullptr;
  // The marker's bits, like low_map_.
  std::vector<std::uint64_t> mark_map_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool data_ended_ = false;
  bool marked_ = false;  // the buffer's bytes are in mark_map_
  std::uint64_t lines_ = 0;
  Text line_;  // storage for lines that cannot be shown in place

  bool line_ends_known_ = false;
  bool unix_line_ends_ = false;
  bool source_ended_ = false;    // the source has answered 0
  // The bytes read to decide the line ends, [ahead_taken_, ahead_end_) not
  // yet taken by a fill.
  std::vector<char> ahead_;
  std::size_t ahead_taken_ = 0;
  std::size_t ahead_end_ = 0;
  std::function<void()> read_hook_;
};

// Collects bytes and hands them to its sink in large blocks.
class BufferedWriter {
 public:
  BufferedWriter(ByteSink& sink, std::size_t buffer_size);

  void write(std::string_view bytes);
  // Room for `size` bytes after the waiting ones, to be filled and then
  // taken by commit; the waiting bytes are handed to the sink first when
  // the room is short, and the buffer grows for a room larger than it.
  char* reserve(std::size_t size) {
    if (size > buffer_.size() - used_) make_room(size);
    return buffer_.data() + used_;
  }
  // The first `size` bytes of the room reserve gave wait like written ones.
  // REQUIRES: `size` is at most the room's size, and nothing else was done
  // on the writer since.
  void commit(std::size_t size) { used_ += size; }
  void write_line(std::string_view text) {
    write(text);
    write("\r\n");
  }
  // Hands every waiting byte to the sink. When the sink raises, the bytes
  // it has not taken still wait, for a later flush.
  void flush();
  // Forgets waiting bytes (after the sink has failed).
  void discard() { used_ = 0; }
  std::size_t waiting() const { return used_; }

 private:
  void make_room(std::size_t size);

  ByteSink& sink_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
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
    const std::uint64_t* words = low_map_.data() + from / 64;
    const unsigned shift = from % 64;
    const std::uint64_t low = words[0] >> shift | (words[1] << 1) << (63 - shift);
    if (low == 0) {
      from += 64;
      continue;
    }
    const std::size_t at = from + static_cast<std::size_t>(__builtin_ctzll(low));
    if (at >= limit) return limit;
    if (line_bytes::is_special(buffer_[at])) return at;
    from = at + 1;  // a tab or another low byte that is text
  }
  return limit;
}

// Most lines lie whole in the buffer and end at their first special byte: a
// CR with its look-ahead byte in the buffer too, or an LF that ends lines.
inline std::optional<std::string_view> LineReader::take_line_in_place() {
  const std::size_t stop = end_ - pos_ > kMaxLine ? pos_ + kMaxLine : end_;
  const std::size_t at = find_special(pos_, stop);
  if (at == stop) return std::nullopt;
  std::size_t next = at + 1;
  if (buffer_[at] == line_bytes::kCR) {
    if (next == end_) return std::nullopt;
    if (buffer_[next] == line_bytes::kLF) ++next;
  } else if (buffer_[at] != line_bytes::kLF || !unix_line_ends_) {
    return std::nullopt;
  }
  const std::string_view line(buffer_.data() + pos_, at - pos_);
  pos_ = next;
  ++lines_;
  return line;
}

// Implementation details: from a line that begins quietly up to the next
// marked byte, lines are found by their ends in the low-byte map and only
// counted; a line that holds the mark, or begins loudly, goes by
// take_line_in_place. So is every line whose end the map cannot tell alone:
// one with a NUL, a Ctrl-Z or a kept LF, one that is too long, and the one
// that ends with the buffer's last byte (a CR there waits for the byte after
// it). The buffer and its maps stay in locals.
template <typename Loud, typename Take>
std::size_t LineReader::take_lines_in_place(std::size_t most, Loud begins_loud, Take take) {
  using namespace line_bytes;
  const char* const buffer = buffer_.data();
  const std::uint64_t* const low = low_map_.data();
  const std::uint64_t* const marks = marked_ ? mark_map_.data() : nullptr;
  const std::size_t end = end_;
  const bool unix_ends = unix_line_ends_;
  std::size_t taken = 0;
  while (taken < most && pos_ < end) {
    if (marks != nullptr && !begins_loud(buffer + pos_)) {
      // The next marked byte, or the buffer's last byte.
      std::size_t limit = end - 1;
      {
        std::size_t word = pos_ / 64;
        std::uint64_t bits = marks[word] & (~std::uint64_t{0} << (pos_ % 64));
        while (bits == 0 && ++word * 64 < limit) bits = marks[word];
        if (bits != 0) {
          const std::size_t mark = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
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
        const std::size_t at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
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
        if (count == room || begins_loud(buffer + next)) break;
      }
      pos_ = start;
      lines_ += count;
      taken += count;
      if (taken == most) break;
    }
    // A line with a mark, or one that begins loudly or that the map cannot
    // tell alone.
    const std::size_t first = pos_;
    const std::optional<std::string_view> line = take_line_in_place();
    if (!line) break;
    ++taken;
    take(*line, marks != nullptr ? LineMarks{marks, first} : LineMarks{});
  }
  return taken;
}

// The channels over the real file system of this machine.
std::unique_ptr<TextChannels> make_posix_channels();

}  // namespace linksift
