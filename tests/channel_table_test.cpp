// The table of channels that both systems share, over files in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

class SlowChannels : public ChannelTable<SlowFile, int> {
 public:
  bool read_ahead = false;

 private:
  void open_file(int channel, const std::string& given, ChannelMode mode) override {
    install(channel, given, mode, read_ahead);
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
    SlowChannels channels;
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

}  // namespace
}  // namespace linksift
