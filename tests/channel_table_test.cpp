// The table of channels that both systems share, over files in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channel_table.h"

namespace linksift {
namespace {

// A file of short lines that may be read ahead and whose reads take a
// while; it notes a read that overlaps its closing or comes after it.
class SlowFile : public ByteSource, public ByteSink {
 public:
  SlowFile(int, const std::string&, bool read_ahead) : read_ahead_(read_ahead) {}

  bool reads_ahead() const override { return read_ahead_; }
  std::size_t read_some(char* buffer, std::size_t capacity) override {
    if (closed_) read_after_close = true;
    reading_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::size_t n = 0;
    for (; n < capacity; ++n) buffer[n] = n % 8 == 7 ? '\r' : 'a';
    reading_ = false;
    return n;
  }
  std::size_t write_some(const char*, std::size_t size) override { return size; }
  void close() {
    if (reading_) read_while_closing = true;
    closed_ = true;
  }
  int identity() const { return 1; }

  static inline std::atomic<bool> read_while_closing{false};
  static inline std::atomic<bool> read_after_close{false};

 private:
  bool read_ahead_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> closed_{false};
};

// The table over files of one kind in memory; an input is read ahead while
// `read_ahead` is set.
template <typename File>
class FileChannels : public ChannelTable<File, int> {
 public:
  bool read_ahead = true;

 private:
  void open_file(int channel, const std::string& given, ChannelMode mode) override {
    this->install(channel, given, mode, read_ahead && mode == ChannelMode::input);
  }
  std::optional<int> look_before_output(const std::string&) const override { return {}; }
  std::optional<int> screen_file_identity() const override { return {}; }
};

// A file read ahead is closed only once its thread has ended: no read of it
// goes on while it is closed, nor comes after.
TEST(ChannelTable, AFileReadAheadIsClosedAfterItsThreadHasEnded) {
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "one thread");
    SlowFile::read_while_closing = false;
    SlowFile::read_after_close = false;
    FileChannels<SlowFile> channels;
    channels.read_ahead = read_ahead;
    channels.open_channel(1, "links.txt", ChannelMode::input);
    EXPECT_EQ(channels.read_line(1), "aaaaaaa");
    // Lines of a few buffers, while the thread reads on.
    for (int i = 0; i < 30000; ++i) channels.read_line(1);
    channels.close_channel(1);
    EXPECT_FALSE(SlowFile::read_while_closing);
    EXPECT_FALSE(SlowFile::read_after_close);
  }
}

// A capture whose reads after the first hold on until an output is
// written out (or for two seconds), and outputs that note their writes.
class HeldFile : public ByteSource, public ByteSink {
 public:
  HeldFile(int, const std::string&, bool read_ahead) : read_ahead_(read_ahead) {}

  bool reads_ahead() const override { return read_ahead_; }
  std::size_t read_some(char* buffer, std::size_t capacity) override {
    if (reads_++ > 0) {
      std::unique_lock<std::mutex> hold(lock);
      holding = true;
      if (written.wait_for(hold, std::chrono::seconds(2), [] { return bytes_written > 0; })) {
        written_during_a_read = true;
      }
    }
    std::size_t n = 0;
    for (; n < capacity; ++n) buffer[n] = n % 8 == 7 ? '\r' : 'a';
    return n;
  }
  std::size_t write_some(const char*, std::size_t size) override {
    {
      const std::lock_guard<std::mutex> hold(lock);
      bytes_written += size;
    }
    written.notify_all();
    return size;
  }
  void close() {}
  int identity() const { return 2; }

  static inline std::mutex lock;
  static inline std::condition_variable written;
  static inline std::size_t bytes_written = 0;
  static inline std::atomic<bool> written_during_a_read{false};
  static inline std::atomic<bool> holding{false};

 private:
  bool read_ahead_;
  int reads_ = 0;
};

// When a read of the capture is still going on at the end, as on a file
// system that has stopped answering, the outputs are written out and closed
// first, not after the read.
TEST(ChannelTable, OutputsAreWrittenOutBeforeAReadStillGoingOnIsWaitedFor) {
  HeldFile::bytes_written = 0;
  HeldFile::written_during_a_read = false;
  HeldFile::holding = false;
  FileChannels<HeldFile> channels;
  channels.open_channel(1, "links.txt", ChannelMode::input);
  channels.open_channel(2, "links2.txt", ChannelMode::output);
  EXPECT_EQ(channels.read_line(1), "aaaaaaa");
  channels.write_line(2, "an entry");
  // The thread that reads ahead is inside the read that holds on.
  for (int i = 0; i < 2000 && !HeldFile::holding; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(HeldFile::holding);
  channels.close_all();
  EXPECT_EQ(HeldFile::bytes_written, 10u);
  EXPECT_TRUE(HeldFile::written_during_a_read);
}

// Outputs written behind the run whose file has room for `room` bytes, set
// per channel before it is opened; a write past it fails as a full disk
// does.
class FullFile : public ByteSource, public ByteSink {
 public:
  FullFile(int channel, const std::string& name, bool)
      : channel_(channel), name_(name), room_(rooms[channel]) {}

  std::size_t read_some(char*, std::size_t) override { return 0; }
  bool writes_behind() const override { return true; }
  std::size_t write_some(const char*, std::size_t size) override {
    if (size > room_) throw ChannelFailure(channel_, name_, "cannot write", "No space left on device");
    room_ -= size;
    return size;
  }
  void close() {}
  int identity() const { return channel_; }

  static inline std::size_t rooms[8] = {};

 private:
  int channel_;
  std::string name_;
  std::size_t room_;
};

// Of two outputs whose writes behind the run fail, the one whose write came
// first is reported, whichever of them the run touches next or the closing
// takes first; both are closed.
TEST(ChannelTable, TheOutputWrittenBehindThatFailedFirstIsReported) {
  const std::string line(1000, 'x');
  for (const bool at_the_closing : {false, true}) {
    SCOPED_TRACE(at_the_closing ? "at the closing" : "in the run");
    FullFile::rooms[2] = 0;
    FullFile::rooms[3] = 100000;
    FileChannels<FullFile> channels;
    channels.open_channel(2, "links2.txt", ChannelMode::output);
    channels.open_channel(3, "links2.htm", ChannelMode::output);
    // Each output hands a full buffer on behind: the page's first.
    for (int i = 0; i < 300; ++i) channels.write_line(3, line);
    for (int i = 0; i < 300; ++i) channels.write_line(2, line);
    std::optional<ChannelFailure> failure;
    try {
      if (at_the_closing) {
        channels.close_all();
      } else {
        for (int i = 0; i < 300; ++i) channels.write_line(2, line);
      }
    } catch (const ChannelFailure& raised) {
      failure = raised;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->name(), "links2.htm");
    EXPECT_THROW(channels.write_line(2, "x"), ChannelFailure);
    EXPECT_THROW(channels.write_line(3, "x"), ChannelFailure);
  }
}

}  // namespace
}  // namespace linksift
