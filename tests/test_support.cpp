// The in-memory channels and console of the tests, and the byte dump.

#include "test_support.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "signals.h"

namespace linksift {

// Bytes are taken as unsigned char so that 0x81 prints as \x81; a sign-extended char would give
// %02X more digits than the buffer holds. Backslashes are doubled so that literal text such as \r
// stays distinct from an escaped CR.
std::string dump(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    switch (b) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b < 0x20 || b >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", b);
          out += hex;
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  return out;
}

// The failure point is tested only as a call begins, so a piece that starts before fail_at_ is
// delivered whole and the next call throws.
std::size_t PieceSource::read_some(char* buffer, std::size_t capacity) {
  if (pos_ >= fail_at_) throw ChannelFailure(0, "memory", "cannot read", "Input/output error");
  const std::size_t n = std::min({capacity, piece_, data_.size() - pos_});
  if (n > 0) std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// What can be read is fixed at opening: nothing for output, otherwise the bytes already held, so
// appended bytes are never read back. The limits are taken here too; setting one later does not
// affect a file already open.
MemoryFile::MemoryFile(int channel, const std::string& name, MemoryChannels& owner,
                       ChannelMode mode)
    : owner_(owner),
      channel_(channel),
      name_(name),
      bytes_(owner.files[name]),
      read_end_(mode == ChannelMode::output ? 0 : bytes_.size()) {
  const auto room = owner.disk_rooms_.find(name);
  if (room != owner.disk_rooms_.end()) disk_room_ = room->second;
  const auto read_failure = owner.read_failures_.find(name);
  // Turns a count of lines into a byte offset by counting CRs and taking in the LF after the last.
  // With "a\r\nb\r\n" and 1 line, reading fails at offset 3. With fewer CRs than asked for, the
  // failure replaces the end of the data.
  if (read_failure != owner.read_failures_.end() && mode != ChannelMode::output) {
    int lines = 0;
    std::size_t at = 0;
    while (at < read_end_ && lines < read_failure->second) {
      if (bytes_[at++] == '\r') ++lines;
    }
    if (at < read_end_ && bytes_[at] == '\n') ++at;
    read_fails_at_ = at;
  }
  owner_.open_channels_.insert(channel_);
}

MemoryFile::~MemoryFile() {
  // After close() the number may belong to another file, so it is released only if still held.
  if (open_) owner_.open_channels_.erase(channel_);
}

std::size_t MemoryFile::read_some(char* buffer, std::size_t capacity) {
  if (read_ >= read_fails_at_) {
    throw ChannelFailure(channel_, name_, kRead, "Input/output error", FailureKind::cannot_read);
  }
  const std::size_t n =
      std::min({capacity, kReadPiece, read_end_ - read_, read_fails_at_ - read_});
  if (n > 0) std::memcpy(buffer, bytes_.data() + read_, n);
  read_ += n;
  return n;
}

// A write that crosses the limit is cut short, and the next one throws: with room for 5 bytes,
// writing 8 returns 5. Only bytes written since opening count, not those already held.
std::size_t MemoryFile::write_some(const char* data, std::size_t size) {
  if (written_ >= disk_room_) {
    throw ChannelFailure(channel_, name_, kWrite, "No space left on device",
                         FailureKind::cannot_write);
  }
  const std::size_t n = std::min(size, disk_room_ - written_);
  bytes_.append(data, n);
  written_ += n;
  return n;
}

void MemoryFile::close() {
  owner_.log.push_back("close " + name_);
  owner_.open_channels_.erase(channel_);
  open_ = false;
}

// A set failure throws before the log or the contents change.
void MemoryFile::empty() {
  const auto failure = owner_.empty_failures_.find(name_);
  if (failure != owner_.empty_failures_.end()) {
    throw ChannelFailure(channel_, name_, kCreate, failure->second, FailureKind::cannot_create);
  }
  owner_.log.push_back("empty " + name_);
  bytes_.clear();
}

// Judges the contents as they were at opening: "a\r\nb" gives true, an empty file false.
bool MemoryFile::ends_open() const {
  return read_end_ > 0 && bytes_[read_end_ - 1] != '\r' && bytes_[read_end_ - 1] != '\n';
}

MemoryChannels::~MemoryChannels() {
  try {
    // An exception leaving a destructor would end the test program.
    close_all();
  } catch (...) {
  }
}

// The kind applies to output and append; a failed input open is reported as cannot_open.
void MemoryChannels::fail_open(std::string name, std::string reason, FailureKind kind) {
  open_failures_[std::move(name)] = {std::move(reason), kind};
}

void MemoryChannels::fail_empty(std::string name, std::string reason) {
  empty_failures_[std::move(name)] = std::move(reason);
}

void MemoryChannels::fail_write_after(std::string name, std::size_t bytes) {
  disk_rooms_[std::move(name)] = bytes;
}

void MemoryChannels::fail_read_after(std::string name, int lines) {
  read_failures_[std::move(name)] = lines;
}

void MemoryChannels::open_file(int channel, const std::string& given, ChannelMode mode) {
  const bool input = mode == ChannelMode::input;
  if (!input) refuse_if_held(channel, given, given);
  const auto failure = open_failures_.find(given);
  if (failure != open_failures_.end()) {
    throw ChannelFailure(channel, given, input ? kOpenForReading : kCreate,
                         failure->second.first,
                         input ? FailureKind::cannot_open : failure->second.second);
  }
  // Must come before install, since MemoryFile's constructor would create a missing entry as an
  // empty file.
  if (input && files.count(given) == 0) {
    throw ChannelFailure(channel, given, kOpenForReading, "No such file or directory",
                         FailureKind::cannot_open);
  }
  const char* const mode_name = input ? "input" : mode == ChannelMode::output ? "output" : "append";
  log.push_back(std::string("open ") + mode_name + " " + given);
  install(channel, given, mode, *this, mode);
}

std::optional<std::string> MemoryChannels::look_before_output(const std::string& given) const {
  log.push_back("check output " + given);
  return given;
}

void MemoryConsole::log_line(std::string_view text) {
  // Lines count from 1, and one that throws is counted but does not reach the screen.
  ++logged_;
  if (logged_ == fail_log_at) {
    throw ChannelFailure(0, "standard output", "cannot write", "Broken pipe");
  }
  if (logged_ == stop_log_at) throw StopRequested{SIGTERM};
  screen.append(text);
  screen += "\r\n";
}

Key MemoryConsole::poll_key() {
  ++polls;
  if (keys.empty()) return input_ends ? Key::input_end() : Key::none();
  const Key key = Key::of(keys.front());
  keys.pop_front();
  return key;
}

}  // namespace linksift

namespace linksift {

// Tells how many lines may pass before a key matters, without consuming any. With y, y, Escape
// queued and most at 5 it gives 2. If the queue runs out with no Escape and input does not end, it
// gives most.
std::size_t MemoryConsole::plain_keys(std::size_t most) {
  if (typed) return keys.empty() ? most : 0;
  std::size_t count = 0;
  while (count < most && count < keys.size() && keys[count] != "\x1b") ++count;
  if (count == keys.size() && !input_ends) return most;
  return count;
}

void MemoryConsole::pass_keys(std::size_t count) {
  // Adds the full count even when fewer keys are queued, as poll_key also counts polls that find
  // none.
  polls += static_cast<int>(count);
  while (count > 0 && !keys.empty()) {
    keys.pop_front();
    --count;
  }
}

}  // namespace linksift
