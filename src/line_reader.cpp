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

LineReader::LineReader(ByteSource& source, int channel, std::string name,
                       std::size_t buffer_size)
    : source_(source),
      channel_(channel),
      name_(std::move(name)),
      capacity_(buffer_size < 1 ? 1 : buffer_size),
      buffer_((capacity_ + 63) / 64 * 64 + kMarkReach),
      low_map_((capacity_ + 63) / 64 + 1),
      mark_map_(low_map_.size()) {}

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
// in the same pass, while the block is at hand.
bool LineReader::fill() {
  if (!line_ends_known_) decide_line_ends();
  const std::size_t n = take_bytes(buffer_.data(), capacity_);
  pos_ = 0;
  end_ = n;
  const std::size_t words = (end_ + 63) / 64;
  // A piece of 4 KiB at a time stays in the first-level cache for the
  // marker's pass.
  constexpr std::size_t kPieceWords = 64;
  for (std::size_t w = 0; w < words; w += kPieceWords) {
    const std::size_t piece = std::min(kPieceWords, words - w);
    const char* block = buffer_.data() + 64 * w;
    for (std::size_t k = 0; k < piece; ++k) low_map_[w + k] = low_bytes_of_block(block + 64 * k);
    if (marker_ != nullptr) marker_(block, piece, mark_map_.data() + w);
  }
  marked_ = marker_ != nullptr;
  return end_ > 0;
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
    marks = marked_ ? LineMarks{mark_map_.data(), first} : LineMarks{};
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

}  // namespace linksift
