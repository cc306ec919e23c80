// The console of a Windows process: the screen log through WriteConsoleW in
// the characters of the capture's set (code page 437's glyphs unless told
// otherwise), or as bytes, or in UTF-8, when standard output is redirected;
// the keys from the console's input events without waiting, or one byte of
// redirected standard input each, or no keys at all for a run that must not
// read standard input.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channels.h"
#include "writer.h"
#include "console.h"
#include "signals.h"
#include "win32/console_control.h"
#include "win32/win32_layer.h"
#include "wide_text.h"

namespace linksift {

namespace {

constexpr std::size_t kScreenBufferSize = 64 * 1024;
constexpr std::size_t kInputBufferSize = 4 * 1024;
// A console takes a limited amount in one call; longer lines go in pieces.
constexpr std::size_t kConsolePiece = 8 * 1024;
// How long redirected input on a pipe is left before it is looked at again
// (and the stop requests with it).
constexpr DWORD kInputWaitMs = 10;
constexpr char kScreenName[] = "standard output";
constexpr char kKeyboardName[] = "standard input";
constexpr char kEscapeByte = 0x1B;

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// A failed write after the console went away is the stop that closed it.
[[noreturn]] void fail_screen(DWORD error) {
  throw_if_stop_requested();
  throw win32_failure(0, kScreenName, "cannot write", error);
}

// A console that can no longer be written has been closed: the run ends as
// by the close event, which may be on its way.
[[noreturn]] void fail_console(DWORD error) {
  note_stop_request(kHangUpSignal);
  throw_if_stop_requested();
  throw win32_failure(0, kScreenName, "cannot write", error);
}

// Redirected standard output as a byte sink.
class ScreenSink : public ByteSink {
 public:
  explicit ScreenSink(HANDLE handle) : handle_(handle) {}

  std::size_t write_some(const char* data, std::size_t size) override {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) fail_screen(ERROR_INVALID_HANDLE);
    const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_, data, piece, &written, nullptr)) fail_screen(GetLastError());
    if (written == 0) fail_screen(ERROR_HANDLE_DISK_FULL);
    return written;
  }

 private:
  HANDLE handle_;
};

class Win32Console : public Console {
 public:
  explicit Win32Console(bool reads_keys)
      : screen_(GetStdHandle(STD_OUTPUT_HANDLE)),
        // Without keys, standard input is not looked at at all.
        reads_keys_(reads_keys),
        keyboard_(reads_keys ? GetStdHandle(STD_INPUT_HANDLE) : nullptr),
        screen_is_console_(is_console(screen_)),
        keyboard_is_console_(is_console(keyboard_)),
        sink_(screen_),
        writer_(sink_, kScreenBufferSize),
        key_buffer_(kInputBufferSize) {
    keyboard_is_pipe_ = !keyboard_is_console_ && keyboard_ != nullptr &&
                        keyboard_ != INVALID_HANDLE_VALUE &&
                        GetFileType(keyboard_) == FILE_TYPE_PIPE;
  }

  ~Win32Console() override {
    try {
      writer_.flush();
    } catch (...) {
      // The run's own flush has reported a failed log already.
    }
  }

  void log_line(std::string_view text) override {
    if (!screen_is_console_) {
      line_.clear();
      format_log_line(text, redirected_kind_, line_, encoding_);
      writer_.write(line_);
      return;
    }
    wide_.clear();
    format_console_line(text, wide_, encoding_);
    const char16_t* data = wide_.data();
    std::size_t size = wide_.size();
    while (size > 0) {
      const DWORD piece = static_cast<DWORD>(size < kConsolePiece ? size : kConsolePiece);
      DWORD written = 0;
      if (!WriteConsoleW(screen_, data, piece, &written, nullptr)) fail_console(GetLastError());
      if (written == 0) fail_console(ERROR_WRITE_FAULT);
      data += written;
      size -= written;
    }
  }

  void flush() override { writer_.flush(); }

  void discard_held() override { writer_.discard(); }

  // A pipe nobody reads would hold the write; the pipe is switched to
  // return at once for the last flush, where the system allows it.
  void flush_without_waiting() override {
    DWORD no_wait = PIPE_NOWAIT;
    const bool switched = !screen_is_console_ && GetFileType(screen_) == FILE_TYPE_PIPE &&
                          SetNamedPipeHandleState(screen_, &no_wait, nullptr, nullptr);
    try {
      writer_.flush();
    } catch (...) {
      // What does not fit now is given up: the run is ending.
    }
    writer_.discard();
    if (switched) {
      DWORD wait = PIPE_WAIT;
      SetNamedPipeHandleState(screen_, &wait, nullptr, nullptr);
    }
  }

  bool keys_are_typed() const override { return keyboard_is_console_; }

  void set_text_form(Encoding encoding, bool redirected_utf8) override {
    encoding_ = encoding;
    redirected_kind_ = redirected_utf8 ? ScreenKind::redirected_utf8 : ScreenKind::redirected;
  }

  void show_notice(std::string_view line) override { write_standard_error_line(line); }

  std::size_t plain_keys(std::size_t most) override {
    if (!reads_keys_) return most;
    if (keyboard_is_console_) {
      if (!pending_.text().empty()) return 0;
      pending_ = poll_console();
      return pending_.text().empty() ? most : 0;
    }
    const std::size_t waiting = std::min(most, key_end_ - key_pos_);
    const char* keys = key_buffer_.data() + key_pos_;
    const void* escape = std::memchr(keys, kEscapeByte, waiting);
    return escape == nullptr ? waiting : static_cast<std::size_t>(static_cast<const char*>(escape) - keys);
  }

  void pass_keys(std::size_t count) override {
    if (reads_keys_ && !keyboard_is_console_) key_pos_ += count;
  }

  Key poll_key() override {
    if (!reads_keys_) return Key::none();
    if (keyboard_is_console_) {
      if (!pending_.text().empty()) return std::exchange(pending_, Key::none());
      return poll_console();
    }
    if (key_pos_ == key_end_ && !fill_redirected()) return Key::input_end();
    const char byte = key_buffer_[key_pos_++];
    return Key::of(std::string_view(&byte, 1));
  }

 private:
  // The input events waiting in the console, without waiting for one.
  Key poll_console() {
    // Looking costs a system call; once a clock tick is often enough for a
    // person's keys.
    const ULONGLONG now = GetTickCount64();
    if (now == last_look_) return Key::none();
    last_look_ = now;
    for (;;) {
      DWORD waiting = 0;
      if (!GetNumberOfConsoleInputEvents(keyboard_, &waiting) || waiting == 0) {
        return Key::none();
      }
      INPUT_RECORD record{};
      DWORD read = 0;
      if (!ReadConsoleInputW(keyboard_, &record, 1, &read) || read == 0) return Key::none();
      if (record.EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& event = record.Event.KeyEvent;
      const Key key = console_key(event.bKeyDown != FALSE, event.wVirtualKeyCode,
                                  event.wVirtualScanCode,
                                  static_cast<char16_t>(event.uChar.UnicodeChar));
      if (!key.text().empty()) {
        last_look_ = 0;  // more keys may be waiting
        return key;
      }
    }
  }

  // Refills the key buffer from redirected input, waiting for it; false at
  // its end. A read error (a closed or unreadable standard input) ends the
  // input as well.
  bool fill_redirected() {
    if (input_ended_) return false;
    key_pos_ = key_end_ = 0;
    if (keyboard_ == nullptr || keyboard_ == INVALID_HANDLE_VALUE) {
      input_ended_ = true;
      return false;
    }
    for (;;) {
      throw_if_stop_requested();
      DWORD want = static_cast<DWORD>(key_buffer_.size());
      if (keyboard_is_pipe_) {
        // A read from a pipe would wait without looking at the stop
        // requests; what the pipe holds is asked first.
        // When that cannot be asked (the writer may have closed its end
        // with bytes still in the pipe), the read tells.
        DWORD available = 0;
        if (PeekNamedPipe(keyboard_, nullptr, 0, nullptr, &available, nullptr)) {
          if (available == 0) {
            Sleep(kInputWaitMs);
            continue;
          }
          if (available < want) want = available;
        }
      }
      DWORD got = 0;
      if (!ReadFile(keyboard_, key_buffer_.data(), want, &got, nullptr) || got == 0) break;
      key_end_ = got;
      return true;
    }
    input_ended_ = true;
    return false;
  }

  HANDLE screen_;
  const bool reads_keys_;  // false: standard input is never touched
  HANDLE keyboard_;
  const bool screen_is_console_;
  const bool keyboard_is_console_;
  bool keyboard_is_pipe_ = false;
  ScreenSink sink_;
  BufferedWriter writer_;
  Encoding encoding_ = Encoding::cp437;
  ScreenKind redirected_kind_ = ScreenKind::redirected;
  Text line_;
  std::u16string wide_;

  bool input_ended_ = false;
  std::vector<char> key_buffer_;
  std::size_t key_pos_ = 0;
  std::size_t key_end_ = 0;
  ULONGLONG last_look_ = 0;
  Key pending_;  // a key found by plain_keys, for the next poll_key
};

}  // namespace

// A console shows the text in the same glyphs as the screen log, an LF as a
// line break; a file or a pipe gets its bytes, an LF as CR LF. A small buffer
// on the stack carries the text, so that no memory is taken.
int write_standard_stream(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return EBADF;
  const bool console = is_console(handle);
  constexpr std::size_t kPiece = 256;
  while (!text.empty()) {
    char bytes[kPiece * 2];
    wchar_t wide[kPiece * 2];
    std::size_t size = 0;
    std::size_t taken = 0;
    for (; taken < text.size() && size + 2 <= kPiece * 2 && taken < kPiece; ++taken) {
      const unsigned char b = byte_at(text, taken);
      if (b == '\n') {
        if (console) {
          wide[size] = L'\r';
          wide[size + 1] = L'\n';
        } else {
          bytes[size] = '\r';
          bytes[size + 1] = '\n';
        }
        size += 2;
      } else if (console) {
        wide[size++] = static_cast<wchar_t>(cp437_code_point(b));
      } else {
        bytes[size++] = static_cast<char>(b);
      }
    }
    text.remove_prefix(taken);
    DWORD written = 0;
    const BOOL done = console ? WriteConsoleW(handle, wide, static_cast<DWORD>(size), &written,
                                              nullptr)
                              : WriteFile(handle, bytes, static_cast<DWORD>(size), &written,
                                          nullptr);
    if (!done) {
      const int error = error_number_of(GetLastError());
      return error != 0 ? error : EIO;
    }
    if (written == 0) return ENOSPC;
  }
  return 0;
}

void write_standard_error_line(std::string_view line) {
  write_standard_stream(STD_ERROR_HANDLE, line);
  write_standard_stream(STD_ERROR_HANDLE, "\n");
}

std::unique_ptr<Console> make_win32_console(const RunOptions& options) {
  return std::make_unique<Win32Console>(!options.batch);
}

}  // namespace linksift
