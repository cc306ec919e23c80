// ChannelTable: the part of the channels that is the same on every system:
// the table of open channels, the checks of a channel number, the order of
// closing, the failure of a misused channel and the rule that a failed write
// closes its channel. The system layer derives from it and opens the files.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels.h"
#include "line_reader.h"
#include "writer.h"

namespace linksift {

// The operations a failure names, the same on every system.
inline constexpr char kOpenForReading[] = "cannot open for reading";
inline constexpr char kCreate[] = "cannot create";
inline constexpr char kRead[] = "cannot read";
inline constexpr char kWrite[] = "cannot write";
inline constexpr char kClose[] = "cannot close";
inline constexpr char kLock[] = "cannot lock";
inline constexpr char kBusyReason[] = "another process is writing it";

// `File` is the system's file of one channel: the reader's ByteSource and the
// writer's ByteSink, built from the channel, the name as given and what the
// system layer passes to install(). It has
// - `void close()`, which closes the file and raises a ChannelFailure when
//   the system reports a failure (the file is closed even then),
// - `void empty()`, which empties an output that open_file opened without
//   emptying it, or raises a ChannelFailure,
// - `identity()`, which equals an `Identity` when the file is that file, and
// - `regular()`, true for a regular file: one whose reads end by
//   themselves, so that a worker may read it apart from the run, and
// - `ends_open()`, true for a file opened to append whose last byte is
//   neither CR nor LF.
//
// The outputs named by one check_outputs are emptied together, once the last
// of them is open: an output that cannot be opened (no descriptor left, no
// right to write it, no memory for its buffer) leaves every one of them as
// it was, also when they are closed then. Nothing is written to them before.
// An output that no check named is emptied as it is opened.
template <typename File, typename Identity>
class ChannelTable : public TextChannels {
 public:
  // Large buffers keep the number of system calls small: on big captures,
  // and on outputs that grow to tens of megabytes when a capture has many
  // distinct items.
  static constexpr std::size_t kReadBufferSize = 64 * 1024;
  static constexpr std::size_t kWriteBufferSize = 256 * 1024;

  ChannelTable() = default;
  // Whatever is still open is written out and closed; failures can no
  // longer be reported here.
  ~ChannelTable() override {
    try {
      close_all();
    } catch (...) {
    }
  }

  // Checks the channel and the name, then leaves the opening to open_file.
  void open_channel(int channel, std::string_view name_view, ChannelMode mode) final {
    const std::string given(name_view);
    const bool input = mode == ChannelMode::input;
    const char* operation = input ? kOpenForReading : kCreate;
    const FailureKind kind = input ? FailureKind::cannot_open : FailureKind::cannot_create;
    if (!in_range(channel)) {
      throw ChannelFailure(channel, given, operation,
                           "channel " + std::to_string(channel) + " is not in 1 to " +
                               std::to_string(kChannelCount));
    }
    if (channels_[channel]) {
      throw ChannelFailure(channel, given, operation,
                           "channel " + std::to_string(channel) + " is already open");
    }
    fail_if_cut_short(channel, given, operation, kind);
    open_file(channel, given, mode);
    if (!input) empty_in_turn(channel, given, mode);
  }

  void check_outputs(const std::vector<std::string_view>& names) final {
    outputs_to_open_.clear();
    std::vector<std::pair<std::string, Identity>> seen;
    for (std::string_view name_view : names) {
      const std::string given(name_view);
      fail_if_cut_short(0, given, kCreate, FailureKind::cannot_create);
      const std::optional<Identity> identity = look_before_output(given);
      if (!identity) continue;
      refuse_if_held(0, given, *identity);
      // Two outputs of one run must be two files.
      for (const auto& [earlier, earlier_identity] : seen) {
        if (earlier_identity == *identity) {
          throw ChannelFailure(0, given, std::string(kRefused), same_file_reason(0, earlier),
                               FailureKind::refused);
        }
      }
      seen.emplace_back(given, *identity);
    }
    outputs_to_open_.assign(names.begin(), names.end());
    outputs_to_empty_.clear();
    outputs_to_empty_.reserve(names.size());
  }

  void check_screen_apart_from(int channel, const std::vector<std::string_view>& outputs) final {
    const std::optional<Identity> screen = screen_file_identity();
    if (!screen) return;
    if (in_range(channel) && channels_[channel] && channels_[channel]->file.identity() == *screen) {
      throw ChannelFailure(0, std::string(kScreenName), std::string(kRefused),
                           std::string(kScreenIsCaptureReason), FailureKind::refused);
    }
    for (std::string_view name_view : outputs) {
      const std::string given(name_view);
      if (given.find('\0') != std::string::npos) continue;
      std::optional<Identity> identity;
      try {
        identity = look_before_output(given);
      } catch (const ChannelFailure&) {
        // An output that cannot be looked at is no file standard output
        // leads to; check_outputs reports it.
        continue;
      }
      if (identity && *identity == *screen) {
        throw ChannelFailure(0, std::string(kScreenName), std::string(kRefused),
                             screen_is_output_reason(given), FailureKind::refused);
      }
    }
  }

  // The channel is out of the table before anything can fail, so that it is
  // closed whatever happens.
  void close_channel(int channel) final {
    if (!in_range(channel) || !channels_[channel]) return;
    forget_emptying(channel);
    const std::unique_ptr<OpenChannel> open = std::move(channels_[channel]);
    if (open->writer) {
      try {
        open->writer->flush();
      } catch (...) {
        // The failure of the write is the one reported.
        open->writer->discard();
        close_quietly(*open);
        throw;
      }
    }
    open->file.close();
  }

  // The first failure is the one raised.
  void close_all() final {
    std::exception_ptr first;
    for (const bool outputs : {true, false}) {
      for (int channel = 1; channel <= kChannelCount; ++channel) {
        if (!channels_[channel] || channels_[channel]->writer.has_value() != outputs) continue;
        try {
          close_channel(channel);
        } catch (...) {
          if (!first) first = std::current_exception();
        }
      }
    }
    if (first) std::rethrow_exception(first);
  }

  bool at_end(int channel) final { return readable(channel).reader->at_end(); }
  std::string_view read_line(int channel) final { return readable(channel).reader->read_line(); }
  std::string_view read_line(int channel, LineMarks& marks) final {
    return readable(channel).reader->read_line(marks);
  }
  LineReader& line_reader(int channel) final { return *readable(channel).reader; }
  void mark_bytes(int channel, ByteMarker marker) final {
    readable(channel).reader->set_marker(marker);
  }
  void watch_fills(int channel, std::function<void()> watch) final {
    readable(channel).reader->set_read_hook(std::move(watch));
  }
  void write_line(int channel, std::string_view text) final { write(channel, text, true); }
  void write_text(int channel, std::string_view text) final { write(channel, text, false); }
  char* reserve_text(int channel, std::size_t size) final {
    return writing(channel, [size](BufferedWriter& writer) { return writer.reserve(size); });
  }
  void commit_text(int channel, std::size_t size) final { writable(channel).writer->commit(size); }

 protected:
  static bool in_range(int channel) { return channel >= 1 && channel <= kChannelCount; }

  // A NUL would end the name early for the system and so reach another file.
  static void fail_if_cut_short(int channel, const std::string& given, const char* operation,
                                FailureKind kind) {
    if (given.find('\0') != std::string::npos) {
      throw ChannelFailure(channel, given, operation, std::strerror(EINVAL), kind);
    }
  }

  // Opens `given` on the free `channel` (in range, the name without a NUL)
  // and install()s it, or raises the failure. An output is not emptied.
  virtual void open_file(int channel, const std::string& given, ChannelMode mode) = 0;
  // Raises for the output `given` (without a NUL) what opening it would
  // raise for what can be known beforehand, before anything is opened; the
  // identity of the file it leads to (of the place where it would be
  // created, where the system tells one), none when the system cannot tell.
  virtual std::optional<Identity> look_before_output(const std::string& given) const = 0;
  // The identity of standard output when it is a regular file; none when it
  // is anything else (a terminal, a pipe, a device) or the system cannot tell.
  virtual std::optional<Identity> screen_file_identity() const = 0;

  // Puts the file built from `file_arguments` on `channel`, with a reader or
  // a writer as `mode` asks.
  template <typename... Arguments>
  void install(int channel, const std::string& given, ChannelMode mode,
               Arguments&&... file_arguments) {
    channels_[channel] = std::make_unique<OpenChannel>(
        channel, given, mode, std::forward<Arguments>(file_arguments)...);
  }

  // The channel whose file is `identity`, or 0.
  int channel_holding(const Identity& identity) const {
    for (int other = 1; other <= kChannelCount; ++other) {
      if (channels_[other] && channels_[other]->file.identity() == identity) return other;
    }
    return 0;
  }

  // Refuses `given` for `channel` when the file `identity` is open on a channel.
  void refuse_if_held(int channel, const std::string& given, const Identity& identity) const {
    const int holder = channel_holding(identity);
    if (holder != 0) {
      throw ChannelFailure(channel, given, std::string(kRefused),
                           same_file_reason(holder, channels_[holder]->name),
                           FailureKind::refused);
    }
  }

 private:
  // One open channel. It never moves, so the reader and the writer may hold
  // references to its file. The members go in reverse order: the reader and
  // the writer, then the file.
  struct OpenChannel {
    template <typename... Arguments>
    OpenChannel(int channel, const std::string& given_name, ChannelMode open_mode,
                Arguments&&... file_arguments)
        : name(given_name),
          mode(open_mode),
          file(channel, name, std::forward<Arguments>(file_arguments)...) {
      if (mode == ChannelMode::input) {
        reader.emplace(file, channel, name, kReadBufferSize);
        reader->set_source_regular(file.regular());
        return;
      }
      if (mode == ChannelMode::append) {
        // What it holds is read here, before anything is written; a file
        // with nothing to read answers at once.
        reader.emplace(file, channel, name, kReadBufferSize);
        reader->set_source_regular(true);
        line_end_first = file.ends_open();
      }
      writer.emplace(file, kWriteBufferSize);
    }
    OpenChannel(const OpenChannel&) = delete;
    OpenChannel& operator=(const OpenChannel&) = delete;

    std::string name;  // as given to open_channel
    ChannelMode mode;
    bool line_end_first = false;  // a CR LF goes before the first write
    File file;
    std::optional<LineReader> reader;
    std::optional<BufferedWriter> writer;
  };

  // Empties the output just opened on `channel`, or, when it is one of those
  // of the last check, every one of them once it is the last to be opened.
  // An append channel is not emptied, and counts among those opened.
  void empty_in_turn(int channel, const std::string& given, ChannelMode mode) {
    const auto named = std::find(outputs_to_open_.begin(), outputs_to_open_.end(), given);
    if (named == outputs_to_open_.end()) {
      if (mode == ChannelMode::append) return;
      try {
        channels_[channel]->file.empty();
      } catch (const ChannelFailure&) {
        const std::unique_ptr<OpenChannel> failed = std::move(channels_[channel]);
        close_quietly(*failed);
        throw;
      }
      return;
    }
    outputs_to_open_.erase(named);
    if (mode == ChannelMode::output) outputs_to_empty_.push_back(channel);  // reserved by check_outputs
    if (!outputs_to_open_.empty()) return;
    // A failure empties the others still; the first is raised.
    std::exception_ptr first;
    for (int waiting : outputs_to_empty_) {
      try {
        if (channels_[waiting]) channels_[waiting]->file.empty();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    outputs_to_empty_.clear();
    if (first) std::rethrow_exception(first);
  }

  void forget_emptying(int channel) {
    outputs_to_empty_.erase(std::remove(outputs_to_empty_.begin(), outputs_to_empty_.end(), channel),
                            outputs_to_empty_.end());
  }

  // Closes after a failure that is the one to report.
  static void close_quietly(OpenChannel& open) {
    try {
      open.file.close();
    } catch (const ChannelFailure&) {
    }
  }

  [[noreturn]] void fail_mode(int channel, const char* operation, const char* reason) const {
    const std::string name = in_range(channel) && channels_[channel]
                                 ? channels_[channel]->name
                                 : "channel " + std::to_string(channel);
    throw ChannelFailure(channel, name, operation, reason);
  }

  OpenChannel& readable(int channel) {
    if (!in_range(channel) || !channels_[channel] || !channels_[channel]->reader) {
      fail_mode(channel, kRead, "the channel is not open for reading");
    }
    return *channels_[channel];
  }

  OpenChannel& writable(int channel) {
    if (!in_range(channel) || !channels_[channel] || !channels_[channel]->writer) {
      fail_mode(channel, kWrite, "the channel is not open for writing");
    }
    return *channels_[channel];
  }

  // A failed write closes its channel: the bytes that waited cannot be
  // written, and the failure is reported once. The failure object holds its
  // own copy of the name, so it outlives the channel.
  template <typename Operation>
  auto writing(int channel, Operation operation) {
    OpenChannel& open = writable(channel);
    try {
      if (open.line_end_first) {
        open.writer->write("\r\n");
        open.line_end_first = false;
      }
      return operation(*open.writer);
    } catch (const ChannelFailure&) {
      close_failed(channel);
      throw;
    }
  }

  void close_failed(int channel) {
    channels_[channel]->writer->discard();
    forget_emptying(channel);
    const std::unique_ptr<OpenChannel> failed = std::move(channels_[channel]);
    close_quietly(*failed);
  }

  void write(int channel, std::string_view text, bool end_line) {
    writing(channel, [&](BufferedWriter& writer) {
      if (end_line) {
        writer.write_line(text);
      } else {
        writer.write(text);
      }
    });
  }

  std::array<std::unique_ptr<OpenChannel>, kChannelCount + 1> channels_;
  // The outputs of the last check that are not open yet, and the channels
  // of those that are open and wait to be emptied with them.
  std::vector<std::string> outputs_to_open_;
  std::vector<int> outputs_to_empty_;
};

}  // namespace linksift
