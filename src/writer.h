// BufferedWriter: collects an output's bytes and hands them to its sink in
// large blocks.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace linksift {

// Where a BufferedWriter puts its bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes at least one of the `size` (> 0) bytes and returns how many it
  // wrote, or raises (a ChannelFailure, or a stop) having written none.
  virtual std::size_t write_some(const char* data, std::size_t size) = 0;
  // Writes all `size` bytes, or raises on the first write that fails.
  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const std::size_t n = write_some(data, size);
      data += n;
      size -= n;
    }
  }
};

// Collects bytes and hands them to its sink in large blocks.
class BufferedWriter {
 public:
  BufferedWriter(ByteSink& sink, std::size_t buffer_size);

  void write(std::string_view bytes);
  // Room for `size` bytes after the waiting ones, to be filled and then
  // taken by commit; the waiting bytes are handed to the sink first when
  // the room is short, and the buffer grows for a room larger than it.
  char* reserve(std::size_t size) {
    if (size > buffer_.size() - used_) make_room(size);
    return buffer_.data() + used_;
  }
  // The first `size` bytes of the room reserve gave wait like written ones.
  // REQUIRES: `size` is at most the room's size, and nothing else was done
  // on the writer since.
  void commit(std::size_t size) { used_ += size; }
  void write_line(std::string_view text) {
    write(text);
    write("\r\n");
  }
  // Hands every waiting byte to the sink. When the sink raises, the bytes
  // it has not taken still wait, for a later flush.
  void flush();
  // Forgets waiting bytes (after the sink has failed).
  void discard() { used_ = 0; }
  std::size_t waiting() const { return used_; }

 private:
  void make_room(std::size_t size);

  ByteSink& sink_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace linksift
