// The console: the screen log and the keyboard poll, and the pure rules for
// how a logged line is shown (redirected bytes, or glyphs on a terminal).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "text.h"

namespace linksift {

// What one look at the keyboard gives: the text of a key (one byte; a
// function or cursor key is NUL and its code), no key, or the end of
// redirected standard input. A small value, as it is made for every line.
class Key {
 public:
  static Key none() { return Key(); }
  static Key input_end() {
    Key key;
    key.input_ended_ = true;
    return key;
  }
  // REQUIRES: text.size() <= 2.
  static Key of(std::string_view text) {
    Key key;
    key.size_ = static_cast<unsigned char>(text.size() < 2 ? text.size() : 2);
    for (unsigned char i = 0; i < key.size_; ++i) key.bytes_[i] = text[i];
    return key;
  }

  // True when standard input is redirected and has no byte left.
  bool input_ended() const { return input_ended_; }
  // The key's text; empty for no key.
  std::string_view text() const { return {bytes_, size_}; }

 private:
  char bytes_[2] = {};
  unsigned char size_ = 0;
  bool input_ended_ = false;
};

class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  virtual ~Console() = default;

  // Writes `text` as one line of the screen log. Raises a ChannelFailure
  // (channel 0, "standard output") when the log cannot be written.
  virtual void log_line(std::string_view text) = 0;
  // Writes `lead` followed by `text` as one line of the screen log, as
  // log_line of the two joined does. REQUIRES: `lead` holds no CR and no LF.
  virtual void log_joined(std::string_view lead, std::string_view text);
  // Writes what the log still holds back.
  virtual void flush() = 0;
  // Forgets what the log holds back, unwritten: for a log that must not
  // reach the file standard output leads to. Never raises.
  virtual void discard_held() = 0;
  // Writes what the log holds back as far as that needs no waiting (a full
  // pipe nobody reads would hold the run forever) and drops the rest. Never
  // raises; used when the run is asked to end by a signal.
  virtual void flush_without_waiting() = 0;
  // The next key, taken from the keyboard: its text (Escape is "\x1b"), or
  // no key when none is waiting. When standard input is redirected and has
  // no byte left, the input's end, which ends the run as Escape does.
  virtual Key poll_key() = 0;
  // How many of the next lines, up to `most` (> 0), may each take their key
  // without a look at it: for redirected input, the keys already read that
  // are not Escape; for typed keys, `most` when no key is waiting, else 0.
  // 0 leaves the next key to poll_key. pass_keys takes them.
  virtual std::size_t plain_keys(std::size_t most) = 0;
  // Takes the keys of `count` lines. REQUIRES: count is at most what
  // plain_keys gave, and no key was taken since.
  virtual void pass_keys(std::size_t count) = 0;
  // True when a person types the keys at a terminal: a look at the keyboard
  // finds a key or none and never waits. False when standard input is
  // redirected: each of its bytes is one key, and a look waits for it.
  virtual bool keys_are_typed() const = 0;
  // Shows `line` (given without a line end) on standard error at once,
  // apart from the screen log. Never raises.
  virtual void show_notice(std::string_view line) = 0;
  // How the log's texts are characters: `encoding` is the capture's set,
  // which a terminal shows; with `redirected_utf8`, a redirected log is
  // converted from it to UTF-8, else it gets the bytes as they are. Called
  // before the first line is logged; a log that shows no characters may
  // leave it alone.
  virtual void set_text_form(Encoding /*encoding*/, bool /*redirected_utf8*/) {}
};

// How the screen shows a line.
enum class ScreenKind {
  redirected,       // bytes unchanged, CR or LF inside written as CR LF
  redirected_utf8,  // the same, every character from 0x80 on in UTF-8
  terminal_utf8,    // every character as shown_code_point gives it, in UTF-8
  terminal_ascii    // printable ASCII as is, every other character as "?"
};

// Appends the form of one logged line, its line end included, to `out`; its
// texts are characters in `encoding`.
void format_log_line(std::string_view text, ScreenKind kind, Text& out,
                     Encoding encoding = Encoding::cp437);

// True when `text` holds a CR or an LF. A redirected screen shows a line
// without one as it is, followed by CR LF.
bool has_line_break(std::string_view text);

// Decides from LC_ALL, LC_CTYPE and LANG (the first one set and not empty)
// whether the terminal takes UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype,
                    const char* lang);


}  // namespace linksift
