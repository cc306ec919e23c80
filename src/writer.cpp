// The buffered writer.

#include "writer.h"

#include <cstring>

namespace linksift {

BufferedWriter::BufferedWriter(ByteSink& sink, std::size_t buffer_size)
    : sink_(sink), buffer_(buffer_size < 1 ? 1 : buffer_size) {}

void BufferedWriter::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > buffer_.size() - used_) {
    // Waiting bytes go out first, which keeps the output in order: with a buffer of 8 and 5
    // waiting, 4 more flush the 5 and then wait, while 8 more go straight to the sink.
    flush();
    if (bytes.size() >= buffer_.size()) {
      sink_.write_all(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void BufferedWriter::make_room(std::size_t size) {
  flush();
  // Growing may move the buffer, so a pointer from an earlier reserve is no longer valid.
  if (size > buffer_.size()) buffer_.resize(size);
}

void BufferedWriter::flush() {
  std::size_t done = 0;
  try {
    while (done < used_) done += sink_.write_some(buffer_.data() + done, used_ - done);
  } catch (...) {
    // If the sink took 4 of 10 bytes before raising, the other 6 move to the front, so a later
    // flush repeats none; the ranges may overlap, hence memmove.
    std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
    used_ -= done;
    throw;
  }
  used_ = 0;
}

}  // namespace linksift
