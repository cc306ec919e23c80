// The buffered writer: its bytes in order whatever the block sizes, what a
// failed flush keeps, and rooms built in place.

#include <gtest/gtest.h>

#include <string>

#include "failure.h"
#include "writer.h"

namespace linksift {
namespace {

TEST(BufferedWriter, KeepsOrderAcrossBlockSizes) {
  struct StringSink : ByteSink {
    std::string data;
    int writes = 0;
    std::size_t write_some(const char* bytes, std::size_t size) override {
      data.append(bytes, size);
      ++writes;
      return size;
    }
  } sink;
  BufferedWriter writer(sink, 8);
  writer.write("abc");
  writer.write_line("defgh");  // fills the buffer exactly, then the line end
  writer.write("0123456789");  // larger than the buffer
  writer.write("");
  writer.write("z");
  EXPECT_EQ(sink.data, "abcdefgh\r\n0123456789");
  writer.flush();
  EXPECT_EQ(sink.data, "abcdefgh\r\n0123456789z");
  EXPECT_EQ(writer.waiting(), 0u);
}

// A sink that takes a few bytes a write and fails one chosen write: what it
// did not take waits in the writer, and a later flush writes each byte once.
TEST(BufferedWriter, AFailedFlushKeepsWhatWasNotWritten) {
  struct FlakySink : ByteSink {
    std::string data;
    int calls = 0;
    int fail_at = 0;
    std::size_t write_some(const char* bytes, std::size_t size) override {
      if (++calls == fail_at) throw ChannelFailure(2, "x", "cannot write", "Interrupted");
      const std::size_t n = size < 3 ? size : 3;
      data.append(bytes, n);
      return n;
    }
  };
  for (int fail_at : {1, 2, 3}) {
    FlakySink sink;
    sink.fail_at = fail_at;
    BufferedWriter writer(sink, 16);
    writer.write("abcdefgh");
    EXPECT_THROW(writer.flush(), ChannelFailure) << fail_at;
    EXPECT_EQ(sink.data.size() + writer.waiting(), 8u) << fail_at;
    writer.flush();
    EXPECT_EQ(sink.data, "abcdefgh") << fail_at;
    EXPECT_EQ(writer.waiting(), 0u) << fail_at;
  }
}

// Bytes built in a room wait like written ones once committed, in order
// with the writes around them; a room that is not committed leaves nothing,
// and a room larger than the buffer grows it.
TEST(BufferedWriter, RoomsTakeTheirBytesInOrder) {
  struct StringSink : ByteSink {
    std::string data;
    std::size_t write_some(const char* bytes, std::size_t size) override {
      data.append(bytes, size);
      return size;
    }
  } sink;
  BufferedWriter writer(sink, 8);
  const auto build = [&writer](std::string_view bytes, std::size_t room) {
    char* at = writer.reserve(room);
    bytes.copy(at, bytes.size());
    writer.commit(bytes.size());
  };
  writer.write("ab");
  build("cde", 6);  // fits after "ab"
  EXPECT_EQ(sink.data, "");
  build("fg", 5);  // does not fit: what waits is written first
  EXPECT_EQ(sink.data, "abcde");
  writer.reserve(8);  // never committed
  build("0123456789ABCDEF", 20);  // larger than the buffer
  writer.write("h");
  writer.flush();
  EXPECT_EQ(sink.data, "abcdefg0123456789ABCDEFh");
  EXPECT_EQ(writer.waiting(), 0u);
}

}  // namespace
}  // namespace linksift
