// The line reader: the window that decides the line ends, the buffer's maps
// and the lines gathered across refills.

#include "line_reader.h"

#include <algorithm>
#include <cstring>

#include "bytes16.h"

namespace linksift {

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

}  // namespace

Block::Block(std::size_t block_capacity)
    : bytes((block_capacity + 63) / 64 * 64 + kMarkReach),
      low((block_capacity + 63) / 64 + 1),
      marks(low.size()),
      capacity(block_capacity) {}

// Implementation details: the low bytes and the marker's marks are made in
// one pass over pieces of 4 KiB, which stay in the first-level cache.
void map_block(Block& block, ByteMarker marker) {
  const std::size_t words = (block.size + 63) / 64;
  constexpr std::size_t kPieceWords = 64;
  for (std::size_t w = 0; w < words; w += kPieceWords) {
    const std::size_t piece = std::min(kPieceWords, words - w);
    const char* first = block.bytes.data() + 64 * w;
    for (std::size_t k = 0; k < piece; ++k) block.low[w + k] = low_bytes_of_block(first + 64 * k);
    if (marker != nullptr) marker(first, piece, block.marks.data() + w);
  }
  // The word to spare after the last one stays clear of an earlier fill.
  block.low[words] = 0;
  block.marks[words] = 0;
  block.marked = marker != nullptr;
}

LineReader::LineReader(ByteSource& source, int channel, std::string name,
                       std::size_t buffer_size)
    : source_(source),
      channel_(channel),
      name_(std::move(name)),
      capacity_(buffer_size < 1 ? 1 : buffer_size),
      block_(capacity_) {}

LineReader::LineReader(const LineReader& stream, BlockFeed& feed, std::size_t block_size)
    : source_(stream.source_),
      channel_(stream.channel_),
      name_(stream.name_),
      capacity_(block_size),
      block_(block_size),
      feed_(&feed),
      source_regular_(stream.source_regular_) {
  // Such a reader reads on a worker, which then takes no memory for a line.
  line_.reserve(kMaxLine + 1);
}

void LineReader::cut_as(const LineReader& stream) {
  // The stream's window is decided: a lane never reads the source itself.
  line_ends_known_ = true;
  window_closed_ = true;
  unix_line_ends_ = stream.unix_line_ends_;
  marker_ = stream.marker_;
}

std::size_t LineReader::read_bytes(char* to, std::size_t capacity) {
  read_line_end_window();
  return take_bytes(to, capacity);
}

// Implementation details: the bytes before the last CR or LF are looked at
// back to the start of its run of CRs and LFs, whose first byte follows a
// byte of text (or begins the block, which begins a line); from there the
// run is read forward by the line rules. A run that decides no line end
// sends the look further back.
std::size_t LineReader::line_start_before(const char* bytes, std::size_t size, bool unix_ends) {
  const auto breaks = [](char c) { return c == kCR || c == kLF; };
  std::size_t end = size;  // of the part still to look at
  while (end > 0) {
    std::size_t last = end;
    while (last > 0 && !breaks(bytes[last - 1])) --last;
    if (last == 0) return 0;
    std::size_t first = last - 1;
    while (first > 0 && breaks(bytes[first - 1])) --first;
    std::size_t start = 0;
    bool after_kept_lf = false;
    for (std::size_t at = first; at < last; ++at) {
      if (bytes[at] == kCR && !after_kept_lf) {
        if (at + 1 == size) break;  // an LF may follow
        if (bytes[at + 1] == kLF) ++at;
        start = at + 1;
      } else if (bytes[at] == kLF && unix_ends) {
        start = at + 1;
      } else {  // a kept LF, or a CR directly after one
        after_kept_lf = bytes[at] == kLF;
      }
    }
    if (start > 0) return start;
    end = first;
  }
  return 0;
}

// Implementation details: the window is read into ahead_ and handed out by
// the first fills. A read hook that raises between two reads leaves the
// bytes read so far in place. Every byte of the window is counted as it
// comes from the source, here or in take_bytes.
void LineReader::decide_line_ends() {
  const bool may_wait = !source_regular_ && feed_ == nullptr;
  while (!window_closed_ && read_window_bytes()) {
    if (may_wait && window_lone_lfs_ == 0) break;
  }
  line_ends_known_ = true;
}

// The lines cut so far hold no lone LF, so the same lines come out whatever
// the window decides; what follows in the buffer and in ahead_ stays before
// the bytes read here.
void LineReader::read_rest_of_window() {
  while (!window_closed_) {
    if (ahead_taken_ == ahead_end_) ahead_taken_ = ahead_end_ = 0;
    if (!read_window_bytes()) break;
  }
}

bool LineReader::read_window_bytes() {
  const std::size_t want = kLineEndWindow - window_size_;
  ahead_.resize(ahead_end_ + want);
  const std::size_t n = read_source(ahead_.data() + ahead_end_, want);
  if (n == 0) {
    source_ended_ = true;
    close_window();
    return false;
  }
  count_window(ahead_.data() + ahead_end_, n);
  ahead_end_ += n;
  return true;
}

bool LineReader::lone_lf_ends_line() {
  if (!window_closed_) read_rest_of_window();
  return unix_line_ends_;
}

void LineReader::count_window(const char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n && !window_closed_; ++i) {
    const char c = bytes[i];
    if (c == kCtrlZ) {
      close_window();
      break;
    }
    window_crs_ += c == kCR;
    window_lone_lfs_ += c == kLF && !window_after_cr_;
    window_after_cr_ = c == kCR;
    if (++window_size_ == kLineEndWindow) close_window();
  }
}

void LineReader::close_window() {
  window_closed_ = true;
  unix_line_ends_ = window_lone_lfs_ > window_crs_;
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
  if (!window_closed_) {
    if (n == 0) {
      close_window();
    } else {
      count_window(to, n);
    }
  }
  return n;
}

std::size_t LineReader::read_source(char* to, std::size_t capacity) {
  if (read_hook_) read_hook_();
  return source_.read_some(to, capacity);
}

// The bytes of the line-end window are taken first; after them come the
// feed's blocks where one runs, else reads of the source.
bool LineReader::fill() {
  if (!line_ends_known_) decide_line_ends();
  pos_ = 0;
  if (ahead_taken_ == ahead_end_ && !source_ended_ && feed_ != nullptr) {
    if (!read_hook_) {
      static const std::function<void()> kNoWatch;
      if (feed_->next(block_, marker_, kNoWatch)) return block_.size > 0;
    } else {
      read_hook_();
      if (feed_->next(block_, marker_, read_hook_)) return block_.size > 0;
    }
    feed_ = nullptr;  // the feed does not run: read here
  }
  block_.size = take_bytes(block_.bytes.data(), std::min(capacity_, block_.capacity));
  map_block(block_, marker_);
  return block_.size > 0;
}

bool LineReader::at_end() {
  if (data_ended_) return true;
  if (pos_ == block_.size && !fill()) data_ended_ = true;
  else if (block_.bytes[pos_] == kCtrlZ) data_ended_ = true;
  return data_ended_;
}

bool LineReader::ended_at_ctrl_z() const {
  return data_ended_ && pos_ < block_.size && block_.bytes[pos_] == kCtrlZ;
}

LineTooLong::LineTooLong(int channel, std::string name, std::uint64_t line, std::string reason)
    : ChannelFailure(channel, std::move(name), "cannot read line " + std::to_string(line),
                     std::move(reason)) {}

LineTooLong LineTooLong::numbered(std::uint64_t line) const {
  return LineTooLong(channel(), name(), line, reason());
}

// The rule in force, and why an LF in the line did not end it.
void LineReader::fail_too_long() const {
  const char* rule = unix_line_ends_                          ? "(Unix line ends)"
                     : line_.find(kLF) == std::string::npos ? "(CR line ends)"
                                                              : "(CR line ends: an LF alone ends no line)";
  throw LineTooLong(channel_, name_, lines_ + 1,
                    std::string("the line is longer than 32767 bytes ") + rule);
}

std::string_view LineReader::read_line() {
  if (at_end()) {
    throw ChannelFailure(channel_, name_, "cannot read", "no data is left to read");
  }
  if (const auto line = take_line_in_place()) return *line;
  return collect_line();
}

std::string_view LineReader::read_line(LineMarks& marks) {
  if (at_end()) {
    throw ChannelFailure(channel_, name_, "cannot read", "no data is left to read");
  }
  const std::size_t first = pos_;
  if (const auto line = take_line_in_place()) {
    marks = block_.marked ? LineMarks{block_.marks.data(), first} : LineMarks{};
    return *line;
  }
  marks = {};
  return collect_line();
}

std::string_view LineReader::collect_line() {
  line_.clear();
  bool after_kept_lf = false;
  for (;;) {
    if (pos_ == block_.size && !fill()) {
      data_ended_ = true;
      break;
    }
    // A run of text bytes, never longer than what still fits in a line.
    const std::size_t room = kMaxLine + 1 - line_.size();
    const std::size_t run_end = find_special(pos_, block_.size - pos_ < room ? block_.size : pos_ + room);
    if (run_end > pos_) {
      line_.append(block_.bytes.data() + pos_, run_end - pos_);
      pos_ = run_end;
      after_kept_lf = false;
      if (line_.size() > kMaxLine) fail_too_long();
    }
    if (pos_ == block_.size) continue;

    const char c = block_.bytes[pos_];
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
    } else if (c == kLF && lone_lf_ends_line()) {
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
  // The next at_end notes the end; no LF follows a block of whole lines.
  if (pos_ == block_.size && (block_.whole_lines || !fill())) return;
  if (block_.bytes[pos_] == kLF) ++pos_;
}

}  // namespace linksift
