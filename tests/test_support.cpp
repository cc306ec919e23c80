// The in-memory channels and console of the tests, and the byte dump.

#include "test_support.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "signals.h"

namespace linksift {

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

std::size_t PieceSource::read_some(char* buffer, std::size_t capacity) {
  if (pos_ >= fail_at_) throw ChannelFailure(0, "memory", "cannot read", "Input/output error");
  const std::size_t n = std::min({capacity, piece_, data_.size() - pos_});
  if (n > 0) std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

MemoryChannels::MemoryChannels() = default;
MemoryChannels::~MemoryChannels() = default;

void MemoryChannels::fail_open(std::string name, std::string reason, FailureKind kind) {
  open_failures_[std::move(name)] = {std::move(reason), kind};
}

void MemoryChannels::fail_write(std::string name, int count) {
  write_failures_[std::move(name)] = count;
}

void MemoryChannels::fail_read_after(std::string name, int lines) {
  read_failures_[std::move(name)] = lines;
}

void MemoryChannels::open_channel(int channel, std::string_view name_view,
                                  ChannelMode mode) {
  const std::string name(name_view);
  if (open_.count(channel)) {
    throw ChannelFailure(channel, name, "cannot open", "the channel is already open");
  }
  auto failure = open_failures_.find(name);
  if (failure != open_failures_.end()) {
    throw ChannelFailure(channel, name,
                         mode == ChannelMode::input ? "cannot open for reading" : "cannot create",
                         failure->second.first,
                         mode == ChannelMode::input ? FailureKind::cannot_open
                                                    : failure->second.second);
  }
  Open entry{name, mode, nullptr, nullptr};
  if (mode == ChannelMode::input) {
    auto file = files.find(name);
    if (file == files.end()) {
      throw ChannelFailure(channel, name, "cannot open for reading",
                           "No such file or directory", FailureKind::cannot_open);
    }
    std::size_t fail_at = std::string::npos;
    auto read_failure = read_failures_.find(name);
    if (read_failure != read_failures_.end()) {
      // Find the byte offset after the given number of CR-ended lines.
      int lines = 0;
      std::size_t i = 0;
      for (; i < file->second.size() && lines < read_failure->second; ++i) {
        if (file->second[i] == '\r') ++lines;
      }
      if (i < file->second.size() && file->second[i] == '\n') ++i;
      fail_at = i;
    }
    // Small pieces, so that lines cross the reader's buffer.
    entry.source = std::make_unique<PieceSource>(file->second, 7, fail_at);
    entry.reader = std::make_unique<LineReader>(*entry.source, channel, name, 16);
    log.push_back("open input " + name);
  } else {
    for (const auto& [other, open] : open_) {
      if (open.name == name) {
        throw ChannelFailure(channel, name, std::string(kRefused),
                             same_file_reason(other, open.name), FailureKind::refused);
      }
    }
    if (mode == ChannelMode::append) {
      const std::string& held = files[name];
      entry.line_end_first = !held.empty() && held.back() != '\r' && held.back() != '\n';
      entry.source = std::make_unique<PieceSource>(held, 7);
      entry.reader = std::make_unique<LineReader>(*entry.source, channel, name, 16);
      log.push_back("open append " + name);
    } else {
      files[name].clear();
      log.push_back("open output " + name);
    }
  }
  open_.emplace(channel, std::move(entry));
}

void MemoryChannels::check_outputs(const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    for (const auto& [other, open] : open_) {
      if (open.name == name) {
        throw ChannelFailure(0, name, std::string(kRefused), same_file_reason(other, open.name),
                             FailureKind::refused);
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) {
        throw ChannelFailure(0, name, std::string(kRefused), same_file_reason(0, names[j]),
                             FailureKind::refused);
      }
    }
  }
  log.push_back("check outputs");
}

void MemoryChannels::close_channel(int channel) {
  auto it = open_.find(channel);
  if (it == open_.end()) return;
  log.push_back("close " + it->second.name);
  open_.erase(it);
}

// As on disk: the outputs first, in the order of their channels, then the
// capture.
void MemoryChannels::close_all() {
  for (const bool outputs : {true, false}) {
    for (auto it = open_.begin(); it != open_.end();) {
      const int channel = (it++)->first;
      if ((open_.at(channel).mode != ChannelMode::input) == outputs) close_channel(channel);
    }
  }
}

char* MemoryChannels::reserve_text(int channel, std::size_t size) {
  std::string& room = rooms_[channel];
  room.resize(size);
  return room.data();
}

void MemoryChannels::commit_text(int channel, std::size_t size) {
  write_text(channel, std::string_view(rooms_.at(channel)).substr(0, size));
}

MemoryChannels::Open& MemoryChannels::channel_of(int channel, bool for_input) {
  auto it = open_.find(channel);
  const ChannelMode unused = for_input ? ChannelMode::output : ChannelMode::input;
  if (it == open_.end() || it->second.mode == unused) {
    throw ChannelFailure(channel, "channel " + std::to_string(channel), "cannot use",
                         "the channel is not open in that mode");
  }
  return it->second;
}

bool MemoryChannels::at_end(int channel) { return channel_of(channel, true).reader->at_end(); }

void MemoryChannels::watch_fills(int channel, std::function<void()> watch) {
  channel_of(channel, true).reader->set_read_hook(std::move(watch));
}

std::string_view MemoryChannels::read_line(int channel) {
  return channel_of(channel, true).reader->read_line();
}

std::string_view MemoryChannels::read_line(int channel, LineMarks& marks) {
  return channel_of(channel, true).reader->read_line(marks);
}

LineReader& MemoryChannels::line_reader(int channel) {
  return *channel_of(channel, true).reader;
}

void MemoryChannels::mark_bytes(int channel, ByteMarker marker) {
  channel_of(channel, true).reader->set_marker(marker);
}

void MemoryChannels::write(int channel, std::string_view bytes) {
  Open& open = channel_of(channel, false);
  const int number = ++writes_[open.name];
  auto failure = write_failures_.find(open.name);
  if (failure != write_failures_.end() && failure->second == number) {
    const std::string name = open.name;
    close_channel(channel);
    throw ChannelFailure(channel, name, "cannot write", "No space left on device");
  }
  if (open.line_end_first) files[open.name] += "\r\n";
  open.line_end_first = false;
  files[open.name].append(bytes);
}

void MemoryChannels::write_line(int channel, std::string_view text) {
  write(channel, std::string(text) + "\r\n");
}

void MemoryChannels::write_text(int channel, std::string_view text) { write(channel, text); }

void MemoryConsole::log_line(std::string_view text) {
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

std::size_t MemoryConsole::plain_keys(std::size_t most) {
  if (typed) return keys.empty() ? most : 0;
  std::size_t count = 0;
  while (count < most && count < keys.size() && keys[count] != "\x1b") ++count;
  if (count == keys.size() && !input_ends) return most;
  return count;
}

void MemoryConsole::pass_keys(std::size_t count) {
  polls += static_cast<int>(count);
  while (count > 0 && !keys.empty()) {
    keys.pop_front();
    --count;
  }
}

}  // namespace linksift
