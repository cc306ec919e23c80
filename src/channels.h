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
#include <thread>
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
  // True when the output `channel` hands its full buffers to a thread that
  // writes them behind the run (ByteSink::writes_behind).
  virtual bool writes_behind(int /*channel*/) { return false; }
  // Writes the first `size` bytes of `filled` on the output `channel`, after
  // what waits there, as write_text of them would. Where the channel writes
  // behind, `filled` itself may be handed on and another buffer (of the
  // channel's, or an empty one) left in its place. Raises as write_text
  // does; `filled` then stays as it was.
  virtual void write_filled(int channel, std::vector<char>& filled, std::size_t size);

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
  // True when a LineReader may read this source ahead on threads of its
  // own: its bytes wait to be taken whenever they are asked for (a regular
  // file, not a pipe or a device, of which a run must take no more than its
  // lines need), and the process may run on two processors at least, so
  // that the threads do not take the lines' own time.
  virtual bool reads_ahead() const { return false; }
  // How many processors the process may run on, where it reads ahead.
  virtual unsigned processors() const { return 2; }
  // True when a source that reads ahead can also be read at any offset,
  // by several reads at once: read_some_at reads up to `capacity` bytes
  // from `offset` (0 at or past its end) and leaves alone the place that
  // read_some reads from, which position() gives (none when it cannot be
  // known) and seek() sets; size_now() is how many bytes it holds now.
  virtual bool reads_at() const { return false; }
  virtual std::size_t read_some_at(char* buffer, std::size_t capacity, std::uint64_t offset);
  virtual std::optional<std::uint64_t> position() { return std::nullopt; }
  virtual void seek(std::uint64_t /*offset*/) {}
  virtual std::uint64_t size_now() { return 0; }
  // Starts `body` on a new thread, or raises when none can be started. The
  // thread is kept out of reach of the signals that a run acts on, which
  // then reach the thread that acts on them.
  virtual std::thread start_thread(std::function<void()> body) {
    return std::thread(std::move(body));
  }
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
  // True when a BufferedWriter may hand its full buffers to a thread of its
  // own, which writes them while the run goes on: a write here never waits
  // for a reader or for a stop (a regular file, not a pipe, a terminal or a
  // device), and the process may run on two processors at least.
  virtual bool writes_behind() const { return false; }
  // True while the file is still being emptied of what it held, so that a
  // write may wait long: bytes written behind may then wait in more buffers.
  virtual bool being_emptied() const { return false; }
  // Starts `body` on a new thread, or raises when none can be started; as
  // ByteSource::start_thread.
  virtual std::thread start_thread(std::function<void()> body) {
    return std::thread(std::move(body));
  }
};

// What a reader's thread that reads ahead found of the lines of a buffer:
// from `quiet_from`, `quiet` lines that may be passed over, then the line
// at `line_start` of `line_size` bytes with its note (none when line_start
// is kNoLine), and the next line begins at `next`.
struct SiftedLines {
  static constexpr std::uint32_t kNoLine = 0xFFFFFFFF;
  std::uint32_t quiet_from;
  std::uint32_t quiet;
  std::uint32_t line_start;
  std::uint32_t line_size;
  std::uint32_t next;
  LineNote note;
};

// A sifter with what it is called with.
struct LineSifting {
  LineSifter sift = nullptr;
  const void* context = nullptr;
  const LineStarts* loud_starts = nullptr;
  bool operator==(const LineSifting& other) const {
    return sift == other.sift && context == other.context && loud_starts == other.loud_starts;
  }
};

// How many threads read ahead for a process that may run on `processors`:
// one beside the reader's own thread on two processors (which then cuts
// every line), and one fewer than the processors, up to four, which then
// also sift, on more; up to six where the source can be read at several
// places at once, so that the reads do not wait for each other.
inline std::size_t ahead_threads(unsigned processors, bool reads_at = false) {
  const unsigned most = reads_at ? 6 : 4;
  return processors <= 2 ? 1 : processors > most ? most : processors - 1;
}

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
//
// A source that reads_ahead() is read ahead by threads of its own (as many
// as ahead_threads() gives), which fill and map the next buffers while the
// lines of the current one are cut. The lines and their marks are the same
// as when one thread does it all (as it does for every other source); the
// read hook runs on the thread that reads the lines, before each buffer it
// takes and while it waits for one; a failure of the source comes out when
// the buffer it should have filled is needed, after every line before it.
// With a sifter and two threads or more, those threads also look at the
// lines of each buffer they fill, so that the lines that do not matter are
// only counted when they are taken.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 32767;
  static constexpr std::size_t kLineEndWindow = 32768;

  LineReader(ByteSource& source, int channel, std::string name,
             std::size_t buffer_size);
  // Ends the threads that read ahead, if any, once their reads are done.
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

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
  // The same for the lines of a buffer read ahead and sifted by `sifter` on
  // the thread that read it (see set_sifter): takes up to `most` lines, as
  // far as they were sifted and from where the reader stands, and hands
  // each line the sifter noted to take(line, note); the others are only
  // counted. The lines are those read_line would give. Returns the number
  // taken, 0 where nothing was sifted; stops early as take_lines_in_place
  // does, and where the sifted lines end, leaving the rest to it. Before a
  // line is taken, look_ahead(first, note) is called for the noted line a
  // few ahead (its first byte), so that the memory its take will read can
  // be asked for early.
  template <typename Take, typename LookAhead>
  std::size_t take_sifted_lines(std::size_t most, Take take, LookAhead look_ahead);
  // The marker of every buffer filled from now on; nullptr marks none.
  void set_marker(ByteMarker marker) { marker_ = marker; }
  // The sifter of every buffer read ahead from now on, which a thread that
  // reads ahead calls with `context` for each line that holds a marked byte
  // or begins as one of `loud_starts`; nullptr sifts none. Only lines that
  // lie whole in the buffer are sifted.
  void set_sifter(LineSifter sifter, const void* context, const LineStarts* loud_starts) {
    sifter_ = {sifter, context, loud_starts};
  }
  // The number of lines returned so far.
  std::uint64_t line_count() const { return lines_; }
  // `hook` runs before every read from the source, also inside a long line
  // (a place to look for a request to stop); read ahead, before each buffer
  // taken from the thread and every few milliseconds while waiting for one.
  // A failure it raises leaves the at_end or read_line that was reading, and
  // the line begun is lost.
  void set_read_hook(std::function<void()> hook) { read_hook_ = std::move(hook); }
  // Runs `hook` before the bytes of the buffer change: until then a line
  // taken in place (by take_sifted_lines or take_lines_in_place) stays where
  // it is. What it raises leaves the call that was to fill the buffer.
  void set_change_hook(std::function<void()> hook) { change_hook_ = std::move(hook); }
  // True while threads of its own read the source ahead.
  bool reading_ahead() const { return ahead_thread_ != nullptr; }

 private:
  class ReadAhead;
  // Starts the threads that read ahead, when the source reads_ahead() and
  // bytes are left after the line-end window; without memory or a thread
  // the reader reads on its own thread.
  void start_reading_ahead();
  // The next buffer from the thread that reads ahead; false once the
  // stream has ended.
  bool fill_from_ahead();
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
  std::function<void()> change_hook_;
  std::unique_ptr<ReadAhead> ahead_thread_;
  LineSifting sifter_;
  // The sifted lines of the buffer, in order; none for a buffer that was
  // not sifted. The first that may still lie ahead is at sift_next_.
  std::vector<SiftedLines> sifted_;
  static constexpr std::size_t kSiftAhead = 8;
  std::size_t sifted_count_ = 0;
  std::size_t sift_next_ = 0;
  // Where a run of quiet lines was left when a take ended inside it, and
  // how many of them are left from there.
  std::size_t sift_left_at_ = std::string_view::npos;
  std::uint32_t sift_left_ = 0;
  // The position after the `count` lines from `from`, which end in the
  // buffer at a CR, or an LF with Unix line ends, with no other byte that
  // ends or shapes a line in them.
  std::size_t past_lines(std::size_t from, std::size_t count) const;
  // After a line from `from` was taken by read_line: where it left a run
  // of sifted quiet lines, so that a take of sifted lines goes on from
  // there.
  void follow_sifted(std::size_t from);
  // The number of quiet lines left from `at` before the noted line of the
  // run it stands in, which becomes sift_next_; kNotSifted where `at` is
  // no line start of the sifted lines.
  static constexpr std::size_t kNotSifted = ~std::size_t{0};
  std::size_t quiet_left(std::size_t at);
};

// Collects bytes and hands them to its sink in large blocks. Where the sink
// may be written behind, a full buffer goes to a thread that writes it while
// the run fills another one; the thread is started by the first buffer that
// fills, and a write, a flush or a discard after it waits for the buffer on
// its way, so that the bytes reach the sink in order.
class BufferedWriter {
 public:
  // Once written behind, each buffer holds `behind_size` bytes at least, by
  // default this many, so that the thread behind is woken less often.
  static constexpr std::size_t kBehindBufferSize = 256 * 1024;

  BufferedWriter(ByteSink& sink, std::size_t buffer_size,
                 std::size_t behind_size = kBehindBufferSize);
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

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
  // Hands every waiting byte to the sink, and returns when the sink has
  // taken them all. When the sink raises, here or for a buffer written
  // behind, the bytes it has not taken still wait, in order, for a later
  // flush.
  void flush();
  // Forgets waiting bytes (after the sink has failed), once the buffer on
  // its way behind is written.
  void discard();
  // The bytes not yet handed on, not counting a buffer on its way behind.
  std::size_t waiting() const { return used_; }
  // Whether full buffers are handed to a thread behind (the sink allows it,
  // and no thread failed to start).
  bool writes_behind() const { return !behind_refused_ && sink_.writes_behind(); }
  // Writes the first `size` bytes of `filled` after the waiting ones. Where
  // the writer writes behind, `filled` itself is handed on, and a buffer of
  // the writer's takes its place (the larger of the one given back from
  // behind and its own, which may be empty); elsewhere, and while they fit
  // in the buffer before its first hand-over, the bytes are copied or
  // written from `filled`, which stays. When the sink raises for an earlier
  // buffer, the bytes of `filled` wait after the others and `filled` stays.
  void take_filled(std::vector<char>& filled, std::size_t size);

  // Where the writes of all writers stand in one order: each buffer handed
  // on behind takes the next number, and a write made here and now comes
  // after every buffer handed on before it.
  static constexpr std::uint64_t kNoFailure = ~std::uint64_t{0};
  // The order of the write whose failure was raised last.
  std::uint64_t failure_order() const { return failure_order_; }
  // Waits for the buffer on its way behind, if any, and gives the order of
  // its write when that failed (the failure then waits to be raised by the
  // next write or flush), else kNoFailure.
  std::uint64_t failed_behind();

 private:
  class Behind;

  void make_room(std::size_t size);
  // Starts the thread behind where the sink may be written behind and none
  // is there yet.
  void start_behind();
  // Hands the waiting bytes on: to the thread behind where the sink may be
  // written behind, else to the sink.
  void pass_on();
  // Waits for the buffers on their way behind, if any; raises their
  // failure.
  void finish_behind();
  // Waits until the thread behind may take another buffer; raises the
  // failure of one on its way.
  void make_way_behind();

  ByteSink& sink_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::unique_ptr<Behind> behind_;
  std::size_t behind_size_;
  bool behind_refused_ = false;  // no thread could be started
  std::uint64_t failure_order_ = kNoFailure;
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

// Implementation details: the reader stands where the sifter's lines begin
// only where it cut its lines as the sifter did; elsewhere (the line that
// crosses into the buffer was cut otherwise) nothing is taken here.
template <typename Take, typename LookAhead>
std::size_t LineReader::take_sifted_lines(std::size_t most, Take take, LookAhead look_ahead) {
  const SiftedLines* const sifted = sifted_.data();
  const std::size_t count = sifted_count_;
  std::size_t taken = 0;
  while (taken < most) {
    const std::size_t quiet = quiet_left(pos_);
    if (quiet == kNotSifted) break;
    const SiftedLines& run = sifted[sift_next_];
    const bool has_line = run.line_start != SiftedLines::kNoLine;
    const std::size_t lines = quiet + has_line;
    if (lines == 0) break;
    if (lines > most - taken) {
      // As many of the quiet lines as may be taken, found by their ends.
      const std::size_t some = most - taken;
      pos_ = past_lines(pos_, some);
      lines_ += some;
      taken += some;
      sift_left_at_ = pos_;
      sift_left_ = static_cast<std::uint32_t>(quiet - some);
      break;
    }
    if (sift_next_ + kSiftAhead < count) {
      const SiftedLines& ahead = sifted[sift_next_ + kSiftAhead];
      if (ahead.line_start != SiftedLines::kNoLine) {
        look_ahead(buffer_.data() + ahead.line_start, ahead.note);
      }
    }
    pos_ = run.next;
    lines_ += lines;
    taken += lines;
    ++sift_next_;
    if (has_line) take(std::string_view(buffer_.data() + run.line_start, run.line_size), run.note);
  }
  return taken;
}

// Implementation details: a run is behind `at` when it ends there or before
// and does not begin there (an empty run at `at` is not behind).
inline std::size_t LineReader::quiet_left(std::size_t at) {
  for (; sift_next_ < sifted_count_; ++sift_next_) {
    const SiftedLines& run = sifted_[sift_next_];
    if (run.next > at || run.quiet_from == at) break;
  }
  if (sift_next_ == sifted_count_) return kNotSifted;
  const SiftedLines& run = sifted_[sift_next_];
  if (at == run.quiet_from) return run.quiet;
  if (at == sift_left_at_ && at > run.quiet_from) return sift_left_;
  if (run.line_start != SiftedLines::kNoLine && at == run.line_start) return 0;
  return kNotSifted;
}

inline std::size_t LineReader::past_lines(std::size_t from, std::size_t count) const {
  for (; count > 0; --count) {
    const std::size_t at = find_special(from, end_);
    from = at + 1 + (buffer_[at] == line_bytes::kCR && buffer_[at + 1] == line_bytes::kLF);
  }
  return from;
}

// The channels over the real file system of this machine.
std::unique_ptr<TextChannels> make_posix_channels();

}  // namespace linksift
