// The parts of the channel layer that hold no system state: the failure, the
// line reader and the buffered writer.

#include "channels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "bytes16.h"

namespace linksift {

ChannelFailure::ChannelFailure(int channel, std::string name,
                               std::string operation, std::string reason,
                               FailureKind kind)
    : std::runtime_error(name + ": " + operation + ": " + reason),
      channel_(channel),
      name_(std::move(name)),
      operation_(std::move(operation)),
      reason_(std::move(reason)),
      kind_(kind) {}

ChannelFailure system_failure(int channel, std::string_view name,
                              std::string_view operation, int error_number,
                              FailureKind kind) {
  return ChannelFailure(channel, std::string(name), std::string(operation),
                        std::strerror(error_number), kind);
}

char* TextChannels::reserve_text(int channel, std::size_t size) {
  if (rooms_.empty()) rooms_.resize(kMaxChannel + 1);
  Text& room = rooms_.at(static_cast<std::size_t>(channel));
  room.resize(size);
  return room.data();
}

std::size_t ByteSource::read_some_at(char*, std::size_t, std::uint64_t) {
  throw std::logic_error("this source is not read at offsets");
}

void TextChannels::write_filled(int channel, std::vector<char>& filled, std::size_t size) {
  write_text(channel, std::string_view(filled.data(), size));
}

void TextChannels::commit_text(int channel, std::size_t size) {
  write_text(channel, std::string_view(rooms_.at(static_cast<std::size_t>(channel))).substr(0, size));
}

std::string same_file_reason(int holder, std::string_view holder_name) {
  if (holder == kCaptureChannel) {
    return "it is the capture file; name the capture otherwise";
  }
  return "it is the same file as " + std::string(holder_name);
}

std::string screen_is_output_reason(std::string_view output) {
  return "it is " + std::string(output) + ", an output of the run; write the screen log elsewhere";
}

namespace {

using line_bytes::kCR;
using line_bytes::kCtrlZ;
using line_bytes::kLF;
using line_bytes::kNUL;

// Bit k of the result is set when byte k of the 64 bytes at `block` is at
// most Ctrl-Z.
std::uint64_t low_bytes_of_block(const char* block) {
#if LINKSIFT_BYTES16
  using namespace bytes16;
  const Bytes highest = splat(kCtrlZ);
  const auto is_low = [&](int k) { return less_equal(load(block + 16 * k), highest); };
  return mask64(is_low(0), is_low(1), is_low(2), is_low(3));
#else
  std::uint64_t low = 0;
  for (int k = 0; k < 64; ++k) {
    low |= std::uint64_t{static_cast<unsigned char>(block[k]) <= kCtrlZ} << k;
  }
  return low;
#endif
}

// Maps the `words` blocks of 64 bytes at `bytes`: their low bytes into
// `low_map` and, with a marker, its marks into `mark_map`. A piece of 4 KiB
// at a time stays in the first-level cache for the marker's pass.
void map_blocks(const char* bytes, std::size_t words, std::uint64_t* low_map, ByteMarker marker,
                std::uint64_t* mark_map) {
  constexpr std::size_t kPieceWords = 64;
  for (std::size_t w = 0; w < words; w += kPieceWords) {
    const std::size_t piece = std::min(kPieceWords, words - w);
    const char* block = bytes + 64 * w;
    for (std::size_t k = 0; k < piece; ++k) low_map[w + k] = low_bytes_of_block(block + 64 * k);
    if (marker != nullptr) marker(block, piece, mark_map + w);
  }
}

// The lines of a filled buffer as the reader will cut them when it stands
// at the first one, `from`, and what `sifter` notes of those that hold a
// mark or begin loudly, into `sifted`. The lines are those that
// take_lines_in_place takes; they end where it would stop: at a NUL, a
// Ctrl-Z or a kept LF, at a line too long, and at the line that ends with
// the buffer's last byte.
std::size_t sift_lines(const char* buffer, std::size_t size, std::size_t from,
                       const std::uint64_t* low, const std::uint64_t* marks, bool unix_ends,
                       const LineSifting& sifter, std::vector<SiftedLines>& sifted) {
  const LineSifter sift = sifter.sift;
  const void* const context = sifter.context;
  const LineStarts& loud_starts = *sifter.loud_starts;
  using Count = std::uint32_t;
  std::size_t count = 0;
  // The next run, in its place: a line's note is made where it stays.
  const auto room = [&]() -> SiftedLines& {
    if (count == sifted.size()) sifted.resize(std::max<std::size_t>(1024, 2 * count));
    return sifted[count];
  };
  const std::size_t limit = size - 1;
  const std::size_t words = (limit + 63) / 64;  // of the map up to the limit
  std::size_t start = from;      // of the line looked at
  std::size_t quiet_from = from;
  Count quiet = 0;
  // The first marked byte at or after `at`, or `limit`.
  const auto next_mark = [&](std::size_t at) {
    std::size_t word = at / 64;
    std::uint64_t bits = marks[word] & (~std::uint64_t{0} << (at % 64));
    while (bits == 0 && ++word * 64 < limit) bits = marks[word];
    if (bits == 0) return limit;
    const std::size_t mark = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
    return mark < limit ? mark : limit;
  };
  std::size_t mark = next_mark(start);
  // The low bytes not yet looked at, a word of the map at a time.
  std::size_t word = from / 64;
  std::uint64_t bits = low[word] & (~std::uint64_t{0} << (from % 64));
  for (;;) {
    while (bits == 0) {
      if (++word >= words) goto done;
      bits = low[word];
    }
    const std::size_t at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
    bits &= bits - 1;
    if (at < start) continue;  // the LF of a CR LF line end, in the next word
    if (at >= limit) break;
    const char c = buffer[at];
    std::size_t next;
    if (c == kCR) {
      const bool lf = buffer[at + 1] == kLF;
      next = at + 1 + lf;
      if (lf && at % 64 != 63) bits &= bits - 1;  // its LF, the next bit
    } else if (c == kLF && unix_ends) {
      next = at + 1;
    } else if (c == kNUL || c == kCtrlZ || c == kLF) {
      break;
    } else {
      continue;  // a tab or another low byte that is text
    }
    if (at - start >= LineReader::kMaxLine) break;
    if (mark < start) mark = next_mark(start);
    if (mark < at || loud_starts.begins(buffer + start)) {
      SiftedLines& run = room();
      run.note = LineNote{};
      if (sift(context, std::string_view(buffer + start, at - start), LineMarks{marks, start},
               run.note)) {
        run.quiet_from = static_cast<Count>(quiet_from);
        run.quiet = quiet;
        run.line_start = static_cast<Count>(start);
        run.line_size = static_cast<Count>(at - start);
        run.next = static_cast<Count>(next);
        ++count;
        quiet_from = next;
        quiet = 0;
      } else {
        ++quiet;
      }
    } else {
      ++quiet;
    }
    start = next;
  }
done:
  room() = {static_cast<Count>(quiet_from), quiet, SiftedLines::kNoLine, 0,
            static_cast<Count>(start), LineNote{}};
  return count + 1;
}

// Where the reader will stand after the line that crosses into a buffer
// from the one before, whose last two bytes are `before`: after the first
// line end of the buffer, or at its start when the buffer before ended a
// line. Nothing (npos) where that depends on more than those bytes: a kept
// LF may stand before the line end, or the data ends.
std::size_t first_line_after(const char* buffer, std::size_t size, const char (&before)[2],
                             bool unix_ends) {
  if (before[1] == kCR && (unix_ends || before[0] != kLF)) {
    return size > 0 && buffer[0] == kLF ? 1 : 0;
  }
  if (before[1] == kLF) {
    if (unix_ends) return 0;
    if (before[0] == kCR) return std::string_view::npos;  // that CR may follow a kept LF
  }
  char last = before[1];
  for (std::size_t at = 0; at + 1 < size; ++at) {
    const char c = buffer[at];
    if (c == kCR) {
      if (!unix_ends && last == kLF) return std::string_view::npos;
      return at + 1 + (buffer[at + 1] == kLF);
    }
    if (c == kLF && unix_ends) return at + 1;
    if (c == kLF || c == kCtrlZ) return std::string_view::npos;
    last = c;
  }
  return std::string_view::npos;
}

}  // namespace

// The threads that read ahead and the buffers they fill. One thread at a
// time reads the source, into the buffers in turn; any of them then maps
// (and sifts) a buffer read, so that with several threads the buffers are
// prepared side by side while the next is read. Each buffer is in one hand
// at a time, which the counts under the lock tell: the threads' from when
// the reader hands it back until it is prepared, then the reader's. The
// reader takes the buffers in the order they were read, so the lines are
// cut from the bytes in that order.
class LineReader::ReadAhead {
 public:
  struct Block {
    std::vector<char> bytes;
    std::vector<std::uint64_t> low_map;
    std::vector<std::uint64_t> mark_map;
    std::size_t size = 0;          // 0: the source has ended
    ByteMarker marker = nullptr;   // the marker to make mark_map with
    LineSifting sifter;            // the sifter to make `sifted` with
    std::vector<SiftedLines> sifted;
    std::size_t sifted_count = 0;  // 0 where nothing was sifted
    std::exception_ptr failure;    // what the read raised; then no bytes
    char before[2] = {};           // the last two bytes read before these
    bool prepared = false;
    // The read: its number among all reads, where it read from, and
    // whether it has returned.
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    bool read_done = false;
  };

  // `threads` read and prepare; `before` holds the last two bytes read
  // before the first read, and `unix_ends` tells the stream's line ends.
  ReadAhead(ByteSource& source, std::size_t threads, std::size_t capacity,
            std::size_t buffer_bytes, std::size_t map_words, ByteMarker marker,
            const LineSifting& sifter, bool unix_ends, const char (&before)[2])
      : source_(source),
        capacity_(capacity),
        unix_ends_(unix_ends),
        threads_wanted_(threads),
        sifts_(threads >= 2),
        before_{before[0], before[1]},
        blocks_(threads + 3) {
    at_offsets_ = source.reads_at();
    for (Block& block : blocks_) {
      block.bytes.resize(buffer_bytes);
      block.low_map.resize(map_words);
      block.mark_map.resize(map_words);
      block.marker = marker;
      block.sifter = sifter;
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // A thread may be inside a read; each ends once its work is done. A
  // source read at offsets is left where the reader would read next.
  ~ReadAhead() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    if (at_offsets_ && started_) source_.seek(resume_at_);
  }

  // Starts the threads; raises when not even one can be started.
  void start() {
    for (std::size_t i = 0; i < threads_wanted_; ++i) {
      try {
        threads_.push_back(source_.start_thread([this] { run(); }));
      } catch (const std::system_error&) {
        if (threads_.empty()) throw;
        break;
      }
    }
  }

  // The next buffer read and prepared, once it is. `look` runs at every
  // kLookEvery of waiting, so that what it looks for (a request to stop) is
  // seen while a slow read goes on; what it raises leaves here, and the
  // buffer stays for the next call.
  Block& next(const std::function<void()>& look) {
    Block& block = blocks_[taken_ % blocks_.size()];
    std::unique_lock<std::mutex> hold(lock_);
    while (taken_ == read_ || !block.prepared) {
      // Rather than wait, the reader prepares a buffer read that no thread
      // has taken up yet.
      if (prepared_ < read_) {
        prepare_next(hold);
        continue;
      }
      if (ready_cv_.wait_for(hold, kLookEvery) == std::cv_status::timeout && look &&
          (taken_ == read_ || !block.prepared)) {
        hold.unlock();
        look();
        hold.lock();
      }
    }
    return block;
  }

  // Gives the buffer of next() back to the threads, to be marked by
  // `marker` and sifted by `sifter` when it is filled again.
  void hand_back(ByteMarker marker, const LineSifting& sifter) {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      Block& block = blocks_[taken_ % blocks_.size()];
      block.marker = marker;
      block.sifter = sifter;
      block.prepared = false;
      resume_at_ = block.offset + block.size;
      ++taken_;
      // A thread at work finds the free buffers itself, and wakes another
      // to read while it prepares; the reader wakes one only when none is.
      wake = waiting_ > 0 && waiting_ + ended_ == threads_.size() &&
             blocks_.size() - read_ahead_of_taken() >= kWakeAt;
    }
    if (wake) work_cv_.notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{10};
  // Threads that found every buffer full wait until this many are free, so
  // that they are not woken for each one.
  static constexpr std::size_t kWakeAt = 2;

  // Prepares the buffers read, and reads the next when no thread is
  // reading and a buffer is free, until the source has ended or failed and
  // every buffer read is prepared, or the reader is destroyed.
  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (stop_) return;
      if (prepared_ < read_) {
        const Block& block = prepare_next(hold);
        // Only the buffer the reader waits for wakes it.
        if (&block == &blocks_[taken_ % blocks_.size()]) {
          hold.unlock();
          ready_cv_.notify_one();
          hold.lock();
        }
        continue;
      }
      if (may_read()) {
        read_next(hold);
        // Another thread may read the next buffer while this one prepares.
        if (waiting_ > 0 && may_read()) {
          hold.unlock();
          work_cv_.notify_one();
          hold.lock();
        }
        continue;
      }
      if (source_done_ && prepared_ == read_) {
        ++ended_;
        return;
      }
      ++waiting_;
      work_cv_.wait(hold);
      --waiting_;
    }
  }

  // Whether a thread may start a read now: a buffer is free, and either the
  // read lies inside what the source held when reading began, so that it
  // can go side by side with others, or no other read is under way. After
  // a read that came back short while later ones were under way, no read
  // starts until those are back.
  bool may_read() const {
    if (source_done_ || rewinding_ || read_ahead_of_taken() >= blocks_.size()) return false;
    if (in_flight_ == 0) return true;
    return at_offsets_ && !one_at_a_time_ && offset_ + capacity_ <= side_by_side_end_;
  }
  std::uint64_t read_ahead_of_taken() const { return issued_ - taken_; }

  // Reads the next buffer with the lock let go. REQUIRES: `hold` holds the
  // lock, and may_read().
  void read_next(std::unique_lock<std::mutex>& hold) {
    if (!started_) {
      started_ = true;
      if (at_offsets_) {
        const std::optional<std::uint64_t> position = source_.position();
        if (position) {
          offset_ = resume_at_ = *position;
          side_by_side_end_ = source_.size_now();
        } else {
          at_offsets_ = false;
        }
      }
    }
    Block& block = blocks_[issued_ % blocks_.size()];
    block.number = issued_++;
    block.offset = offset_;
    block.read_done = false;
    block.failure = nullptr;
    const bool side_by_side = at_offsets_ && offset_ + capacity_ <= side_by_side_end_;
    if (side_by_side) {
      offset_ += capacity_;
    } else {
      one_at_a_time_ = true;  // where it ends is known once it returns
    }
    ++in_flight_;
    hold.unlock();
    try {
      block.size = at_offsets_ ? source_.read_some_at(block.bytes.data(), capacity_, block.offset)
                               : source_.read_some(block.bytes.data(), capacity_);
    } catch (...) {
      block.size = 0;
      block.failure = std::current_exception();
    }
    hold.lock();
    --in_flight_;
    block.read_done = true;
    if (!side_by_side) {
      one_at_a_time_ = false;
      offset_ = block.offset + block.size;
    }
    count_in_order();
  }

  // Counts the buffers read, in their order, as far as their reads have
  // returned. A short read ends the reads side by side: what was read after
  // it is read again from where it ended, one read at a time, as the
  // source now holds less than it did, or more is being added to it.
  void count_in_order() {
    while (!rewinding_ && !source_done_ && read_ < issued_) {
      Block& block = blocks_[read_ % blocks_.size()];
      if (block.number != read_ || !block.read_done) break;
      block.before[0] = before_[0];
      block.before[1] = before_[1];
      remember_last_bytes(block);
      ++read_;
      if (block.size == 0 || block.failure) {
        source_done_ = true;
        break;
      }
      if (block.size < capacity_) {
        side_by_side_end_ = 0;
        if (read_ < issued_) {
          rewinding_ = true;
        } else {
          offset_ = block.offset + block.size;
        }
        rewind_to_ = block.offset + block.size;
      }
    }
    if (rewinding_ && in_flight_ == 0) {
      issued_ = read_;
      offset_ = rewind_to_;
      rewinding_ = false;
    }
  }

  // Takes up the first buffer read that is not yet taken up, prepares it
  // with the lock let go, and gives it back prepared. REQUIRES: `hold`
  // holds the lock, and prepared_ < read_.
  Block& prepare_next(std::unique_lock<std::mutex>& hold) {
    Block& block = blocks_[prepared_++ % blocks_.size()];
    hold.unlock();
    prepare(block);
    hold.lock();
    block.prepared = true;
    return block;
  }

  // Maps the bytes of a buffer read, and sifts its lines.
  void prepare(Block& block) {
    block.sifted_count = 0;
    const std::size_t size = block.size;
    if (size == 0) return;
    const char* bytes = block.bytes.data();
    map_blocks(bytes, (size + 63) / 64, block.low_map.data(), block.marker, block.mark_map.data());
    if (!sifts_ || block.marker == nullptr || block.sifter.sift == nullptr ||
        block.sifter.loud_starts == nullptr) {
      return;
    }
    const std::size_t from = first_line_after(bytes, size, block.before, unix_ends_);
    if (from == std::string_view::npos) return;
    // Without memory for the notes, the reader cuts the lines itself.
    try {
      block.sifted_count = sift_lines(bytes, size, from, block.low_map.data(),
                                      block.mark_map.data(), unix_ends_, block.sifter,
                                      block.sifted);
    } catch (const std::bad_alloc&) {
      block.sifted_count = 0;
    }
  }

  void remember_last_bytes(const Block& block) {
    const std::size_t size = block.size;
    if (size >= 2) {
      before_[0] = block.bytes[size - 2];
      before_[1] = block.bytes[size - 1];
    } else if (size == 1) {
      before_[0] = before_[1];
      before_[1] = block.bytes[0];
    }
  }

  ByteSource& source_;
  std::size_t capacity_;
  bool unix_ends_;
  std::size_t threads_wanted_;
  // One thread only reads and maps, and leaves the lines to the reader;
  // more also sift them.
  bool sifts_;
  char before_[2];  // the last two bytes read
  std::mutex lock_;
  std::condition_variable ready_cv_;  // the buffer the reader waits for is prepared
  std::condition_variable work_cv_;   // a buffer was read, or handed back
  std::vector<Block> blocks_;
  std::uint64_t read_ = 0;      // buffers read
  std::uint64_t prepared_ = 0;  // buffers taken up to be prepared
  std::uint64_t taken_ = 0;     // buffers handed back by the reader
  std::size_t waiting_ = 0;  // threads waiting for work
  std::size_t ended_ = 0;    // threads whose work is done
  // The reads: how many were started, how many are under way; where the
  // next starts, and up to where reads may go side by side.
  std::uint64_t issued_ = 0;
  std::size_t in_flight_ = 0;
  bool at_offsets_ = false;  // the source is read at offsets
  bool started_ = false;
  bool one_at_a_time_ = false;  // a read whose end decides the next is under way
  bool rewinding_ = false;      // reads past a short one are coming back
  std::uint64_t offset_ = 0;
  std::uint64_t side_by_side_end_ = 0;
  std::uint64_t rewind_to_ = 0;
  std::uint64_t resume_at_ = 0;  // where the reader reads next
  bool source_done_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

LineReader::LineReader(ByteSource& source, int channel, std::string name,
                       std::size_t buffer_size)
    : source_(source),
      channel_(channel),
      name_(std::move(name)),
      capacity_(buffer_size < 1 ? 1 : buffer_size),
      buffer_((capacity_ + 63) / 64 * 64 + kMarkReach),
      low_map_((capacity_ + 63) / 64 + 1),
      mark_map_(low_map_.size()) {}

LineReader::~LineReader() = default;

// Implementation details: the window is read into ahead_ and handed out by
// the first fills. A read hook that raises between two reads leaves the
// bytes read so far in place.
void LineReader::decide_line_ends() {
  const auto closes_window = [](char c) { return c == kCR || c == kCtrlZ; };
  ahead_.resize(kLineEndWindow);
  while (ahead_end_ < kLineEndWindow) {
    const std::size_t n = read_source(ahead_.data() + ahead_end_, kLineEndWindow - ahead_end_);
    if (n == 0) {
      source_ended_ = true;
      break;
    }
    const char* from = ahead_.data() + ahead_end_;
    ahead_end_ += n;
    if (std::find_if(from, from + n, closes_window) != from + n) break;
  }
  const char* begin = ahead_.data();
  const char* end = begin + ahead_end_;
  const char* closing = std::find_if(begin, end, closes_window);
  unix_line_ends_ =
      std::find(begin, closing, kLF) != closing && (closing == end || *closing == kCtrlZ);
  line_ends_known_ = true;
}

std::size_t LineReader::take_bytes(char* to, std::size_t capacity) {
  if (ahead_taken_ < ahead_end_) {
    const std::size_t n = std::min(capacity, ahead_end_ - ahead_taken_);
    std::memcpy(to, ahead_.data() + ahead_taken_, n);
    ahead_taken_ += n;
    if (ahead_taken_ == ahead_end_) {
      std::vector<char>().swap(ahead_);
      ahead_taken_ = ahead_end_ = 0;
    }
    return n;
  }
  if (source_ended_) return 0;
  const std::size_t n = read_source(to, capacity);
  source_ended_ = n == 0;
  return n;
}

std::size_t LineReader::read_source(char* to, std::size_t capacity) {
  if (read_hook_) read_hook_();
  return source_.read_some(to, capacity);
}

// Implementation details: a fill maps the low bytes of the whole buffer in
// one pass, so that finding the end of each line is a look at a few words
// of the map instead of a search through its bytes; the marker's map is made
// in the same pass, while the block is at hand. The window that decides the
// line ends is read and handed out here; the thread that reads ahead, if
// any, reads what comes after it.
bool LineReader::fill() {
  if (change_hook_) change_hook_();
  if (!line_ends_known_) {
    decide_line_ends();
    start_reading_ahead();
  }
  if (ahead_thread_ && ahead_taken_ == ahead_end_) return fill_from_ahead();
  const std::size_t n = take_bytes(buffer_.data(), capacity_);
  pos_ = 0;
  end_ = n;
  sifted_count_ = 0;
  sift_next_ = 0;
  sift_left_at_ = std::string_view::npos;
  map_blocks(buffer_.data(), (end_ + 63) / 64, low_map_.data(), marker_, mark_map_.data());
  marked_ = marker_ != nullptr;
  return end_ > 0;
}

void LineReader::start_reading_ahead() {
  if (source_ended_ || !source_.reads_ahead()) return;
  try {
    const char before[2] = {ahead_end_ >= 2 ? ahead_[ahead_end_ - 2] : kNUL,
                            ahead_end_ >= 1 ? ahead_[ahead_end_ - 1] : kNUL};
    auto ahead = std::make_unique<ReadAhead>(source_,
                                             ahead_threads(source_.processors(), source_.reads_at()),
                                             capacity_, buffer_.size(), low_map_.size(),
                                             marker_, sifter_, unix_line_ends_, before);
    ahead->start();
    ahead_thread_ = std::move(ahead);
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
}

// Implementation details: the read hook runs before each buffer is taken, as
// before each read on one thread. The buffers change hands by swapping, so
// that the reader's own buffer and maps are always the ones it reads lines
// from. A failure of the source, or its end, ends the thread; after a
// failure a fill reads on this thread, as it would have read again.
bool LineReader::fill_from_ahead() {
  if (read_hook_) read_hook_();
  ReadAhead::Block& block = ahead_thread_->next(read_hook_);
  if (block.failure) {
    const std::exception_ptr failure = block.failure;
    ahead_thread_.reset();
    std::rethrow_exception(failure);
  }
  if (block.size == 0) {
    ahead_thread_.reset();
    source_ended_ = true;
    pos_ = end_ = 0;
    sifted_count_ = 0;
    marked_ = marker_ != nullptr;
    return false;
  }
  buffer_.swap(block.bytes);
  low_map_.swap(block.low_map);
  mark_map_.swap(block.mark_map);
  sifted_.swap(block.sifted);
  sifted_count_ = block.sifted_count;
  // The bytes of the noted lines are in the cache of the processor that
  // sifted them: all are asked for at once, so that they come side by side.
  for (std::size_t i = 0; i < sifted_count_; ++i) {
    const SiftedLines& run = sifted_[i];
    if (run.line_start != SiftedLines::kNoLine) {
      const char* const line = buffer_.data() + run.line_start;
      __builtin_prefetch(line + run.note.mail_start);
      if (run.note.home_size != 0) {
        __builtin_prefetch(line + run.note.home_start);
        __builtin_prefetch(line + run.note.home_start + run.note.home_size - 1);
      }
    }
  }
  sift_next_ = 0;
  sift_left_at_ = std::string_view::npos;
  pos_ = 0;
  end_ = block.size;
  const ByteMarker marked_with = block.marker;
  const bool sifted_as_asked = block.sifter == sifter_;
  ahead_thread_->hand_back(marker_, sifter_);
  // A marker or a sifter set since the thread took the buffer.
  if (marker_ != nullptr && marked_with != marker_) {
    marker_(buffer_.data(), (end_ + 63) / 64, mark_map_.data());
    sifted_count_ = 0;
  }
  if (!sifted_as_asked) sifted_count_ = 0;
  marked_ = marker_ != nullptr;
  return true;
}

bool LineReader::at_end() {
  if (data_ended_) return true;
  if (pos_ == end_ && !fill()) data_ended_ = true;
  else if (buffer_[pos_] == kCtrlZ) data_ended_ = true;
  return data_ended_;
}

void LineReader::fail_too_long() const {
  throw ChannelFailure(channel_, name_, "cannot read line " + std::to_string(lines_ + 1),
                       unix_line_ends_
                           ? "the line is longer than 32767 bytes (a CR or an LF ends a line)"
                           : "the line is longer than 32767 bytes (only CR ends a line; an "
                             "LF alone does not)");
}

// A quiet line taken leaves one fewer; after the noted one, the next run
// begins where it ends.
void LineReader::follow_sifted(std::size_t from) {
  const std::size_t quiet = quiet_left(from);
  if (quiet == kNotSifted || quiet == 0) return;
  sift_left_at_ = pos_;
  sift_left_ = static_cast<std::uint32_t>(quiet - 1);
}

std::string_view LineReader::read_line() {
  if (at_end()) {
    throw ChannelFailure(channel_, name_, "cannot read", "no data is left to read");
  }
  const std::size_t first = pos_;
  if (const auto line = take_line_in_place()) {
    if (sifted_count_ != 0) follow_sifted(first);
    return *line;
  }
  return collect_line();
}

std::string_view LineReader::read_line(LineMarks& marks) {
  if (at_end()) {
    throw ChannelFailure(channel_, name_, "cannot read", "no data is left to read");
  }
  const std::size_t first = pos_;
  if (const auto line = take_line_in_place()) {
    marks = marked_ ? LineMarks{mark_map_.data(), first} : LineMarks{};
    if (sifted_count_ != 0) follow_sifted(first);
    return *line;
  }
  marks = {};
  return collect_line();
}

std::string_view LineReader::collect_line() {
  line_.clear();
  bool after_kept_lf = false;
  for (;;) {
    if (pos_ == end_ && !fill()) {
      data_ended_ = true;
      break;
    }
    // A run of text bytes, never longer than what still fits in a line.
    const std::size_t room = kMaxLine + 1 - line_.size();
    const std::size_t run_end = find_special(pos_, end_ - pos_ < room ? end_ : pos_ + room);
    if (run_end > pos_) {
      line_.append(buffer_.data() + pos_, run_end - pos_);
      pos_ = run_end;
      after_kept_lf = false;
      if (line_.size() > kMaxLine) fail_too_long();
    }
    if (pos_ == end_) continue;

    const char c = buffer_[pos_];
    if (c == kCtrlZ) {
      data_ended_ = true;
      break;
    }
    ++pos_;
    if (c == kNUL) {
      after_kept_lf = false;
    } else if (c == kCR && !after_kept_lf) {
      skip_lf_after_cr();
      break;
    } else if (c == kLF && unix_line_ends_) {
      break;
    } else {  // a kept LF, or a CR directly after one
      line_.push_back(c);
      after_kept_lf = c == kLF;
      if (line_.size() > kMaxLine) fail_too_long();
    }
  }
  ++lines_;
  return line_;
}

void LineReader::skip_lf_after_cr() {
  if (pos_ == end_ && !fill()) return;  // the next at_end notes the end
  if (buffer_[pos_] == kLF) ++pos_;
}

namespace {
// The number of the next buffer handed on behind, by any writer.
std::atomic<std::uint64_t> next_hand_over{0};
}  // namespace

// The thread that writes one BufferedWriter's full buffers behind it, in
// the order they were handed over. One buffer is on its way while the run
// fills the next; while the sink is being emptied, up to kDeep wait, so
// that the run goes on, and after it fewer with each hand-over.
class BufferedWriter::Behind {
 public:
  static constexpr std::size_t kUsual = 1;
  static constexpr std::size_t kDeep = 32;

  explicit Behind(ByteSink& sink) : sink_(sink) { thread_ = sink.start_thread([this] { run(); }); }

  // What waits is written to its end first.
  ~Behind() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  Behind(const Behind&) = delete;
  Behind& operator=(const Behind&) = delete;

  // Takes the first `size` bytes of `buffer` to be written and gives back
  // in its place a buffer written before, or an empty one.
  // REQUIRES: make_way() has returned since the last hand_over.
  void hand_over(std::vector<char>& buffer, std::size_t size) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      Pending& pending = queue_[(head_ + count_) % kDeep];
      pending.bytes.swap(buffer);
      pending.size = size;
      pending.order = next_hand_over.fetch_add(1, std::memory_order_relaxed);
      last_order_ = pending.order;
      ++count_;
      buffer.clear();
      buffer.swap(written_buffer_);
    }
    wake_.notify_one();
  }

  // Waits until another buffer may be handed over. When the sink raised,
  // as finish.
  void make_way(std::vector<char>& buffer, std::size_t& waiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sink_.being_emptied()) {
      most_ = kDeep;
    } else if (most_ > kUsual) {
      // What came while the sink was emptied goes before more may wait: one
      // less may at each hand-over.
      most_ = std::max(kUsual, std::min(most_ - 1, count_ + 1));
    }
    written_.wait(lock, [this] { return count_ < most_ || stopped(); });
    raise_failure(buffer, waiting);
  }

  // Waits until the buffers handed over are written, or the sink raised;
  // true when it raised.
  bool failed() {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait(lock, [this] { return count_ == 0 || stopped(); });
    return failure_ != nullptr;
  }
  // The number of the buffer whose write failed, else of the one handed
  // over last.
  std::uint64_t order() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_ ? queue_[head_].order : last_order_;
  }
  // The number of the buffer whose failure was raised last.
  std::uint64_t raised_order() const { return raised_order_; }

  // Waits until the buffers handed over are written. When the sink raised,
  // the bytes it did not take, of the buffer it raised for and of those
  // after it, are put before the `waiting` bytes of `buffer`, and the
  // failure is raised.
  void finish(std::vector<char>& buffer, std::size_t& waiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait(lock, [this] { return count_ == 0 || stopped(); });
    raise_failure(buffer, waiting);
  }

 private:
  struct Pending {
    std::vector<char> bytes;
    std::size_t size = 0;
    std::uint64_t order = 0;
  };

  // Under the lock: the thread raised and writes no more.
  bool stopped() const { return failure_ != nullptr && !writing_; }

  // Under the lock, once stopped() or nothing waits.
  void raise_failure(std::vector<char>& buffer, std::size_t& waiting) {
    if (!failure_) return;
    // Room first, so that the bytes move whole or not at all.
    std::size_t rest = 0;
    for (std::size_t k = 0; k < count_; ++k) {
      rest += queue_[(head_ + k) % kDeep].size - (k == 0 ? done_ : 0);
    }
    buffer.reserve(buffer.size() + rest);
    std::size_t put = 0;
    for (std::size_t k = 0; k < count_; ++k) {
      const Pending& pending = queue_[(head_ + k) % kDeep];
      const auto from = static_cast<std::ptrdiff_t>(k == 0 ? done_ : 0);
      const auto end = static_cast<std::ptrdiff_t>(pending.size);
      buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(put),
                    pending.bytes.begin() + from, pending.bytes.begin() + end);
      put += static_cast<std::size_t>(end - from);
    }
    waiting += put;
    raised_order_ = queue_[head_].order;
    for (std::size_t k = 0; k < count_; ++k) queue_[(head_ + k) % kDeep].size = 0;
    head_ = (head_ + count_) % kDeep;
    count_ = 0;
    done_ = 0;
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  // While writing_, the first buffer waiting is the thread's alone. A
  // written buffer is kept to be given back, one at most; the others go.
  // The thread takes no memory: a failure to get some would end the
  // process with bytes still waiting in the buffers of other outputs.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return (count_ > 0 && !failure_) || quit_; });
      if (count_ == 0 || failure_) return;
      Pending& pending = queue_[head_];
      writing_ = true;
      lock.unlock();
      std::size_t done = 0;
      std::exception_ptr failure;
      try {
        while (done < pending.size) {
          done += sink_.write_some(pending.bytes.data() + done, pending.size - done);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      std::vector<char> gone;
      lock.lock();
      writing_ = false;
      if (failure) {
        failure_ = failure;
        done_ = done;
      } else {
        if (written_buffer_.empty()) {
          written_buffer_.swap(pending.bytes);
        } else {
          gone.swap(pending.bytes);
        }
        pending.size = 0;
        head_ = (head_ + 1) % kDeep;
        --count_;
      }
      written_.notify_one();
      if (!gone.empty()) {
        lock.unlock();
        gone = std::vector<char>();
        lock.lock();
      }
    }
  }

  ByteSink& sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::array<Pending, kDeep> queue_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<char> written_buffer_;  // to give back, empty when none
  std::size_t done_ = 0;  // the bytes of the first buffer the sink took before it raised
  std::uint64_t last_order_ = 0;
  std::uint64_t raised_order_ = 0;  // the run's thread's alone
  std::exception_ptr failure_;
  bool writing_ = false;
  std::size_t most_ = kUsual;  // that may wait; the run's thread's alone
  bool quit_ = false;
  std::thread thread_;  // started last, when all it uses is there
};

BufferedWriter::BufferedWriter(ByteSink& sink, std::size_t buffer_size, std::size_t behind_size)
    : sink_(sink), buffer_(buffer_size < 1 ? 1 : buffer_size), behind_size_(behind_size) {}

BufferedWriter::~BufferedWriter() = default;

void BufferedWriter::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > buffer_.size() - used_) {
    pass_on();
    if (bytes.size() >= buffer_.size()) {
      finish_behind();
      failure_order_ = next_hand_over.load(std::memory_order_relaxed);
      sink_.write_all(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void BufferedWriter::make_room(std::size_t size) {
  pass_on();
  if (size > buffer_.size()) buffer_.resize(size);
}

void BufferedWriter::start_behind() {
  if (!behind_ && !behind_refused_ && sink_.writes_behind()) {
    try {
      behind_ = std::make_unique<Behind>(sink_);
    } catch (const std::system_error&) {
      behind_refused_ = true;
    }
  }
}

// Without a thread, the bytes are written here and now.
void BufferedWriter::pass_on() {
  if (used_ == 0) return;
  start_behind();
  if (!behind_) {
    flush();
    return;
  }
  make_way_behind();
  const std::size_t capacity = std::max(buffer_.size(), behind_size_);
  behind_->hand_over(buffer_, used_);
  used_ = 0;
  if (buffer_.size() < capacity) buffer_.resize(capacity);
}

void BufferedWriter::take_filled(std::vector<char>& filled, std::size_t size) {
  if (size == 0) return;
  // Until a buffer has filled, bytes that fit wait like written ones.
  if (!behind_ && size <= buffer_.size() - used_) {
    std::memcpy(buffer_.data() + used_, filled.data(), size);
    used_ += size;
    return;
  }
  try {
    pass_on();
    // With nothing waiting here the thread may not have started yet.
    start_behind();
    if (behind_) make_way_behind();
  } catch (...) {
    if (buffer_.size() - used_ < size) buffer_.resize(used_ + size);
    std::memcpy(buffer_.data() + used_, filled.data(), size);
    used_ += size;
    throw;
  }
  if (!behind_) {
    write(std::string_view(filled.data(), size));
    return;
  }
  behind_->hand_over(filled, size);
  if (filled.size() < buffer_.size()) filled.swap(buffer_);
}

void BufferedWriter::finish_behind() {
  if (!behind_) return;
  try {
    behind_->finish(buffer_, used_);
  } catch (...) {
    failure_order_ = behind_->raised_order();
    throw;
  }
}

void BufferedWriter::make_way_behind() {
  try {
    behind_->make_way(buffer_, used_);
  } catch (...) {
    failure_order_ = behind_->raised_order();
    throw;
  }
}

std::uint64_t BufferedWriter::failed_behind() {
  return behind_ && behind_->failed() ? behind_->order() : kNoFailure;
}

void BufferedWriter::flush() {
  finish_behind();
  failure_order_ = next_hand_over.load(std::memory_order_relaxed);
  std::size_t done = 0;
  try {
    while (done < used_) done += sink_.write_some(buffer_.data() + done, used_ - done);
  } catch (...) {
    std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
    used_ -= done;
    throw;
  }
  used_ = 0;
}

void BufferedWriter::discard() {
  try {
    finish_behind();
  } catch (...) {
    // The sink's failure was the reason to discard.
  }
  used_ = 0;
}

}  // namespace linksift
