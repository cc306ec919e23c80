// The parts of the channel layer that hold no system state: the failure, the
// line reader and the buffered writer.

#include "channels.h"

#include <cstring>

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

std::string same_file_reason(int holder, std::string_view holder_name) {
  if (holder == kCaptureChannel) {
    return "it is the capture file; name the capture otherwise";
  }
  return "it is the same file as " + std::string(holder_name);
}

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kNUL = '\0';
constexpr char kCtrlZ = '\x1a';

// The bytes that end or shape a line; every other byte goes into the text.
struct SpecialBytes {
  bool is[256] = {};
  constexpr SpecialBytes() {
    is[static_cast<unsigned char>(kCR)] = true;
    is[static_cast<unsigned char>(kLF)] = true;
    is[static_cast<unsigned char>(kNUL)] = true;
    is[static_cast<unsigned char>(kCtrlZ)] = true;
  }
};
constexpr SpecialBytes kSpecial;

bool is_special(char c) { return kSpecial.is[static_cast<unsigned char>(c)]; }

}  // namespace

LineReader::LineReader(ByteSource& source, int channel, std::string name,
                       std::size_t buffer_size)
    : source_(source),
      channel_(channel),
      name_(std::move(name)),
      capacity_(buffer_size < 1 ? 1 : buffer_size),
      buffer_((capacity_ + 63) / 64 * 64),
      low_map_(buffer_.size() / 64) {}

// Implementation details: a fill maps the low bytes of the whole buffer in
// one pass, so that finding the end of each line is a look at a few words
// of the map instead of a search through its bytes.
bool LineReader::fill() {
  pos_ = 0;
  end_ = source_.read_some(buffer_.data(), capacity_);
  const char* p = buffer_.data();
  const std::size_t words = (end_ + 63) / 64;
  for (std::size_t w = 0; w < words; ++w, p += 64) {
    std::uint64_t low = 0;
#if LINKSIFT_BYTES16
    using namespace bytes16;
    const Bytes highest = splat(kCtrlZ);
    const auto is_low = [&](int k) { return less_equal(load(p + 16 * k), highest); };
    low = mask64(is_low(0), is_low(1), is_low(2), is_low(3));
#else
    for (int k = 0; k < 64; ++k) {
      low |= std::uint64_t{static_cast<unsigned char>(p[k]) <= kCtrlZ} << k;
    }
#endif
    low_map_[w] = low;
  }
  return end_ > 0;
}

std::size_t LineReader::find_special(std::size_t from, std::size_t limit) const {
  while (from < limit) {
    std::size_t w = from / 64;
    std::uint64_t low = low_map_[w] & (~std::uint64_t{0} << (from % 64));
    while (low == 0) {
      if (++w * 64 >= limit) return limit;
      low = low_map_[w];
    }
    const std::size_t at = w * 64 + static_cast<std::size_t>(__builtin_ctzll(low));
    if (at >= limit) return limit;
    if (is_special(buffer_[at])) return at;
    from = at + 1;  // a tab or another low byte that is text
  }
  return limit;
}

bool LineReader::at_end() {
  if (data_ended_) return true;
  if (pos_ == end_ && !fill()) data_ended_ = true;
  else if (buffer_[pos_] == kCtrlZ) data_ended_ = true;
  return data_ended_;
}

void LineReader::fail_too_long() const {
  throw ChannelFailure(
      channel_, name_, "cannot read line " + std::to_string(lines_ + 1),
      "the line is longer than 32767 bytes (only CR ends a line; an LF alone "
      "does not)");
}

// Implementation details: while a line lies whole inside the buffer and holds
// no NUL, it is returned as a view into the buffer ("in place"). It is copied
// into line_ as soon as the buffer must be refilled or a NUL is dropped.
std::string_view LineReader::read_line() {
  if (at_end()) {
    throw ChannelFailure(channel_, name_, "cannot read",
                         "no data is left to read");
  }
  const char* buf = buffer_.data();
  // Most lines lie whole in the buffer and end with the first special byte,
  // a CR with its look-ahead byte in the buffer too.
  {
    const char* begin = buf + pos_;
    const char* end = buf + end_;
    const std::size_t stop = end_ - pos_ > kMaxLine ? pos_ + kMaxLine : end_;
    const char* cr = buf + find_special(pos_, stop);
    if (cr + 1 < end && *cr == kCR) {
      pos_ = static_cast<std::size_t>(cr + 1 - buf) + (cr[1] == kLF ? 1 : 0);
      ++lines_;
      return std::string_view(begin, static_cast<std::size_t>(cr - begin));
    }
  }
  std::size_t start = pos_;
  bool in_place = true;
  bool after_kept_lf = false;
  line_.clear();

  auto length = [&] { return in_place ? pos_ - start : line_.size(); };
  auto to_copy = [&] {
    if (in_place) {
      line_.assign(buf + start, pos_ - start);
      in_place = false;
    }
  };
  auto keep = [&](std::size_t count) {
    if (!in_place) line_.append(buf + pos_, count);
    pos_ += count;
  };
  auto finish = [&]() -> std::string_view {
    ++lines_;
    return in_place ? std::string_view(buf + start, pos_ - start)
                    : std::string_view(line_);
  };

  for (;;) {
    if (pos_ == end_) {
      to_copy();
      if (!fill()) {
        data_ended_ = true;
        return finish();
      }
      buf = buffer_.data();
      continue;
    }
    // A run of ordinary bytes, never longer than what still fits in a line.
    std::size_t room = kMaxLine + 1 - length();
    std::size_t limit = end_ - pos_ < room ? end_ : pos_ + room;
    const std::size_t run = find_special(pos_, limit);
    if (run > pos_) {
      keep(run - pos_);
      after_kept_lf = false;
    }
    if (length() > kMaxLine) fail_too_long();
    if (pos_ == end_) continue;

    const char c = buf[pos_];
    if (c == kLF || (c == kCR && after_kept_lf)) {
      keep(1);
      after_kept_lf = c == kLF;
      if (length() > kMaxLine) fail_too_long();
    } else if (c == kNUL) {
      to_copy();
      ++pos_;
      after_kept_lf = false;
    } else if (c == kCtrlZ) {
      data_ended_ = true;
      return finish();
    } else if (c == kCR) {
      std::string_view line = finish();
      ++pos_;
      if (pos_ == end_) {
        if (in_place) {
          line_.assign(line);
          line = line_;
        }
        if (!fill()) return line;  // the next at_end notes the end
      }
      if (buffer_[pos_] == kLF) ++pos_;
      return line;
    }
  }
}

BufferedWriter::BufferedWriter(ByteSink& sink, std::size_t buffer_size)
    : sink_(sink), buffer_(buffer_size < 1 ? 1 : buffer_size) {}

void BufferedWriter::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > buffer_.size() - used_) {
    flush();
    if (bytes.size() >= buffer_.size()) {
      sink_.write_all(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void BufferedWriter::flush() {
  if (used_ == 0) return;
  const std::size_t size = used_;
  used_ = 0;
  sink_.write_all(buffer_.data(), size);
}

}  // namespace linksift
