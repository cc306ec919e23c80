// The console of this process: the screen log on standard output and the
// keyboard on standard input, a terminal or redirected, or no keyboard at all
// for a run that must not read standard input.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "posix/posix_layer.h"
#include "channels.h"
#include "writer.h"
#include "console.h"
#include "signals.h"

namespace linksift {

namespace {

constexpr int kScreenFd = STDOUT_FILENO;
constexpr int kKeyboardFd = STDIN_FILENO;
constexpr std::size_t kScreenBufferSize = 64 * 1024;
constexpr std::size_t kInputBufferSize = 4 * 1024;
constexpr unsigned char kEscape = 0x1B;
// How long the rest of an escape sequence may take to follow its ESC; a
// terminal sends the whole sequence at once.
constexpr int kSequenceWaitMs = 30;
// How long one wait for redirected input lasts before the stop signals are
// looked at again.
constexpr int kInputWaitMs = 100;
// A sequence longer than this is not one a terminal sends; it is cut off.
constexpr int kMaxSequence = 64;

// Waits until `fd` is ready for `events`, a stop signal aside. Returns false
// when the wait timed out.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the reason
    throw_if_stop_requested();
  }
}

// Writes all `size` bytes to `fd`; false when it cannot, which is given up
// (used for notices, which are never a failure of the run).
bool write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Standard output as a byte sink: every byte written, or a failure.
class ScreenSink : public ByteSink {
 public:
  explicit ScreenSink(bool is_terminal) : is_terminal_(is_terminal) {}

  // Whether a full standard output is waited for, or is a failure. Without
  // waiting, a stop signal does not cut a write short either.
  void set_may_wait(bool may_wait) { may_wait_ = may_wait; }

  std::size_t write_some(const char* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::write(kScreenFd, data, size);
      if (n > 0) return static_cast<std::size_t>(n);
      const int error = n == 0 ? EIO : errno;
      if (error == EINTR) {
        if (may_wait_) throw_if_stop_requested();
      } else if ((error == EAGAIN || error == EWOULDBLOCK) && may_wait_) {
        // Standard output was left non-blocking by whoever opened it.
        wait_for(kScreenFd, POLLOUT, kInputWaitMs);
      } else if (error == EIO && is_terminal_) {
        // The terminal has hung up (its window was closed): the run ends as
        // by the hangup signal, which may be on its way.
        note_stop_request(SIGHUP);
        throw_if_stop_requested();
      } else {
        throw system_failure(0, "standard output", "cannot write", error);
      }
    }
  }

 private:
  const bool is_terminal_;
  bool may_wait_ = true;
};

// The coarse clock is Linux's and cheaper to read; elsewhere the plain one.
#ifdef CLOCK_MONOTONIC_COARSE
constexpr clockid_t kCoarseClock = CLOCK_MONOTONIC_COARSE;
#else
constexpr clockid_t kCoarseClock = CLOCK_MONOTONIC;
#endif

std::int64_t coarse_milliseconds() {
  timespec now{};
  clock_gettime(kCoarseClock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Key function_key(unsigned char final_byte) {
  const char text[2] = {'\0', static_cast<char>(final_byte)};
  return Key::of(std::string_view(text, 2));
}

Key byte_key(unsigned char b) {
  const char text = static_cast<char>(b);
  return Key::of(std::string_view(&text, 1));
}

class PosixConsole : public Console {
 public:
  explicit PosixConsole(bool reads_keys)
      : screen_kind_(::isatty(kScreenFd) != 1
                         ? ScreenKind::redirected
                         : locale_is_utf8(std::getenv("LC_ALL"),
                                          std::getenv("LC_CTYPE"),
                                          std::getenv("LANG"))
                               ? ScreenKind::terminal_utf8
                               : ScreenKind::terminal_ascii),
        sink_(screen_kind_ != ScreenKind::redirected),
        writer_(sink_, screen_kind_ == ScreenKind::redirected
                           ? kScreenBufferSize
                           : 1),
        reads_keys_(reads_keys),
        keyboard_is_terminal_(reads_keys && ::isatty(kKeyboardFd) == 1) {
    // Without keys, standard input is not looked at, not even whether it is
    // a terminal: its settings stay as they are.
    if (!reads_keys_) return;
    if (keyboard_is_terminal_) {
      key_buffer_.resize(256);
      // Started in the background, the run leaves the terminal alone; it
      // takes key mode once it is in the foreground.
      if (terminal_in_foreground(kKeyboardFd)) enter_key_mode();
    } else {
      key_buffer_.resize(kInputBufferSize);
    }
  }

  ~PosixConsole() override {
    try {
      writer_.flush();
    } catch (...) {
      // Nothing can be reported from here; a failed log was already raised
      // by the flush the run makes before it ends.
    }
    if (keyboard_is_terminal_) restore_noted_terminal();
  }

  void log_line(std::string_view text) override {
    if (screen_kind_ == ScreenKind::redirected || screen_kind_ == ScreenKind::redirected_utf8) {
      line_.clear();
      format_log_line(text, screen_kind_, line_, encoding_);
      writer_.write(line_);
      return;
    }
    // A terminal shows each line at once.
    line_.clear();
    format_log_line(text, screen_kind_, line_, encoding_);
    sink_.write_all(line_.data(), line_.size());
  }

  // A redirected line of bytes as they are without a CR or an LF is built
  // in the writer's buffer; any other line goes as log_line of the two
  // joined.
  void log_joined(std::string_view lead, std::string_view text) override {
    if (screen_kind_ != ScreenKind::redirected || has_line_break(text)) {
      joined_.assign(lead.data(), lead.size());
      joined_.append(text.data(), text.size());
      log_line(joined_);
      return;
    }
    const std::size_t size = lead.size() + text.size() + 2;
    char* at = put_bytes(put_bytes(writer_.reserve(size), lead), text);
    at[0] = '\r';
    at[1] = '\n';
    writer_.commit(size);
  }

  void flush() override { writer_.flush(); }

  void discard_held() override { writer_.discard(); }

  void flush_without_waiting() override {
    const int flags = ::fcntl(kScreenFd, F_GETFL);
    const bool made_non_blocking = flags >= 0 && (flags & O_NONBLOCK) == 0 &&
                                   ::fcntl(kScreenFd, F_SETFL, flags | O_NONBLOCK) == 0;
    sink_.set_may_wait(false);
    try {
      writer_.flush();
    } catch (...) {
      // What does not fit now is given up: the run is ending.
    }
    writer_.discard();
    sink_.set_may_wait(true);
    if (made_non_blocking) ::fcntl(kScreenFd, F_SETFL, flags);
  }

  Key poll_key() override {
    if (!reads_keys_) return Key::none();
    return keyboard_is_terminal_ ? poll_terminal() : poll_redirected();
  }

  std::size_t plain_keys(std::size_t most) override {
    if (!reads_keys_) return most;
    if (keyboard_is_terminal_) {
      if (key_pos_ != key_end_) return 0;
      if (!look_at_terminal()) return most;
      unsigned char b;
      if (!terminal_byte(b, 0)) return most;
      put_back();
      return 0;
    }
    const std::size_t waiting = std::min(most, key_end_ - key_pos_);
    const char* keys = key_buffer_.data() + key_pos_;
    const void* escape = std::memchr(keys, kEscape, waiting);
    return escape == nullptr ? waiting : static_cast<std::size_t>(static_cast<const char*>(escape) - keys);
  }

  void pass_keys(std::size_t count) override {
    if (reads_keys_ && !keyboard_is_terminal_) key_pos_ += count;
  }

  bool keys_are_typed() const override { return keyboard_is_terminal_; }

  void set_text_form(Encoding encoding, bool redirected_utf8) override {
    encoding_ = encoding;
    if (screen_kind_ == ScreenKind::redirected && redirected_utf8) {
      screen_kind_ = ScreenKind::redirected_utf8;
    } else if (screen_kind_ == ScreenKind::redirected_utf8 && !redirected_utf8) {
      screen_kind_ = ScreenKind::redirected;
    }
  }

  void show_notice(std::string_view line) override {
    if (write_fully(STDERR_FILENO, line.data(), line.size())) write_fully(STDERR_FILENO, "\n", 1);
  }

 private:
  // Keys one by one, without echo, and Ctrl-C, Ctrl-Z and Ctrl-\ as ordinary
  // keys; reads return at once. What the screen does is left alone.
  void enter_key_mode() {
    termios saved{};
    if (::tcgetattr(kKeyboardFd, &saved) != 0) return;
    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    note_terminal_to_restore(kKeyboardFd, saved);
    int result;
    do {
      result = ::tcsetattr(kKeyboardFd, TCSANOW, &keys);
    } while (result != 0 && errno == EINTR);
    key_mode_ = result == 0;
    if (key_mode_) note_key_mode(keys);
  }

  // The next byte from the terminal: from what was read before, else from a
  // read, after a wait of up to `wait_ms`. False when none came.
  bool terminal_byte(unsigned char& b, int wait_ms) {
    if (key_pos_ == key_end_) {
      key_pos_ = key_end_ = 0;
      // In the background a read would stop the process. And poll comes
      // first even in key mode: after a stop the terminal may be back in
      // line mode for a moment, where a read would wait for a whole line.
      if (!terminal_in_foreground(kKeyboardFd) || !wait_for(kKeyboardFd, POLLIN, wait_ms)) {
        return false;
      }
      const ssize_t n =
          ::read(kKeyboardFd, key_buffer_.data(), key_buffer_.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) throw_if_stop_requested();
        return false;
      }
      key_end_ = static_cast<std::size_t>(n);
    }
    b = static_cast<unsigned char>(key_buffer_[key_pos_++]);
    return true;
  }

  // Leaves the byte just taken for the next key.
  void put_back() { --key_pos_; }

  Key poll_terminal() {
    if (key_pos_ == key_end_ && !look_at_terminal()) return Key::none();
    unsigned char b;
    if (!terminal_byte(b, 0)) return Key::none();
    if (b != kEscape) return byte_key(b);
    return escape_key();
  }

  // False when looking at the terminal now would be too soon: looking costs
  // a system call, and once a millisecond is often enough for a person's
  // keys.
  bool look_at_terminal() {
    const std::int64_t now = coarse_milliseconds();
    if (now == last_look_) return false;
    last_look_ = now;
    if (!key_mode_ && terminal_in_foreground(kKeyboardFd)) enter_key_mode();
    return true;
  }

  // An ESC with nothing right behind it is the Escape key. Otherwise it opens
  // a sequence (a function or cursor key, or a terminal's answer), which is
  // taken whole and given as NUL and its final byte. A second ESC is the
  // Escape key pressed again, so that Escape always reaches the run.
  Key escape_key() {
    unsigned char b;
    if (!terminal_byte(b, kSequenceWaitMs)) return byte_key(kEscape);
    if (b == kEscape) {
      put_back();
      return byte_key(kEscape);
    }
    if (b == 'O') {
      unsigned char c;
      if (!terminal_byte(c, kSequenceWaitMs)) return function_key(b);
      if (c == kEscape) {
        put_back();
        return function_key(b);
      }
      return function_key(c);
    }
    if (b != '[') return function_key(b);
    // ESC [, parameter and intermediate bytes 0x20 to 0x3F, a final byte
    // 0x40 to 0x7E. Any other byte ends a broken sequence and stays.
    unsigned char last = b;
    for (int length = 0; length < kMaxSequence; ++length) {
      unsigned char c;
      if (!terminal_byte(c, kSequenceWaitMs)) break;
      if (c >= 0x40 && c <= 0x7E) return function_key(c);
      if (c < 0x20 || c > 0x3F) {
        put_back();
        break;
      }
      last = c;
    }
    return function_key(last);
  }

  // Redirected input: every byte is one key; the call waits for it.
  Key poll_redirected() {
    if (key_pos_ == key_end_ && !fill_redirected()) return Key::input_end();
    return byte_key(static_cast<unsigned char>(key_buffer_[key_pos_++]));
  }

  // Refills the buffer; false at the end of the input. A read error (a
  // closed or unreadable standard input) ends the input as well: the keys
  // only ever stop a run, and a missing stream can give no more of them.
  bool fill_redirected() {
    if (input_ended_) return false;
    key_pos_ = key_end_ = 0;
    for (;;) {
      // The wait is cut into rounds so that a stop signal that arrives just
      // before a wait begins is still seen within a round.
      throw_if_stop_requested();
      if (!wait_for(kKeyboardFd, POLLIN, kInputWaitMs)) continue;
      const ssize_t n =
          ::read(kKeyboardFd, key_buffer_.data(), key_buffer_.size());
      if (n > 0) {
        key_end_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        continue;
      }
      input_ended_ = true;
      return false;
    }
  }

  // Decided at the start, except that a redirected log may be asked for in
  // UTF-8.
  ScreenKind screen_kind_;
  Encoding encoding_ = Encoding::cp437;
  ScreenSink sink_;
  BufferedWriter writer_;
  Text line_;  // the formatted line, its storage reused
  Text joined_;  // a joined line that log_line formats

  const bool reads_keys_;  // false: standard input is never touched
  const bool keyboard_is_terminal_;
  bool key_mode_ = false;  // the terminal's settings were changed
  bool input_ended_ = false;
  std::vector<char> key_buffer_;
  std::size_t key_pos_ = 0;
  std::size_t key_end_ = 0;
  std::int64_t last_look_ = -1;
};

}  // namespace

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened for the other direction, so that reads of 0 and writes of 1
    // and 2 fail as they did on the closed descriptor.
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::unique_ptr<Console> make_posix_console(const RunOptions& options) {
  return std::make_unique<PosixConsole>(!options.batch);
}

}  // namespace linksift
