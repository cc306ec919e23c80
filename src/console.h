// The console: the screen log and the keyboard poll, and the pure rules for
// how a logged line is shown (redirected bytes, or glyphs on a terminal).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "text.h"

namespace linksift {

class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  virtual ~Console() = default;

  // Writes `text` as one line of the screen log. Raises a ChannelFailure
  // (channel 0, "standard output") when the log cannot be written.
  virtual void log_line(std::string_view text) = 0;
  // Writes what the log still holds back.
  virtual void flush() = 0;
  // Writes what the log holds back as far as that needs no waiting (a full
  // pipe nobody reads would hold the run forever) and drops the rest. Never
  // raises; used when the run is asked to end by a signal.
  virtual void flush_without_waiting() = 0;
  // The next key, taken from the keyboard: its text (Escape is "\x1b"), or
  // the empty text when none is waiting. std::nullopt when standard input is
  // redirected and has no byte left, which ends the run as Escape does.
  virtual std::optional<Text> poll_key() = 0;
};

// How the screen shows a line.
enum class ScreenKind {
  redirected,     // bytes unchanged, CR or LF inside written as CR LF
  terminal_utf8,  // every byte as its code page 437 glyph in UTF-8
  terminal_ascii  // printable ASCII as is, every other byte as "?"
};

// Appends the form of one logged line, its line end included, to `out`.
void format_log_line(std::string_view text, ScreenKind kind, Text& out);

// Decides from LC_ALL, LC_CTYPE and LANG (the first one set and not empty)
// whether the terminal takes UTF-8.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype,
                    const char* lang);

// The console of this process: standard output and standard input.
std::unique_ptr<Console> make_posix_console();

}  // namespace linksift
