// Test doubles: channels and a console held in memory, with a record of what
// was opened and a way to make a chosen operation fail; byte dumps.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "line_reader.h"
#include "writer.h"
#include "console.h"

namespace linksift {

// What every run shows first, and the frame of every page.
inline constexpr char kBanner[] =
    "OnlineFile to HTML Linklist LINKSIFT V1.11\r\n\r\nLINKS.TXT -> LINKS2.HTM (LINKS2.TXT)\r\n"
    "\r\nsearching...\r\n";
inline constexpr char kPageHead[] =
    "<HTML>\r\n<HEAD>\r\n<TITLE>ZEL447 AutoLinks</TITLE>\r\n</HEAD>\r\n<BODY>\r\n"
    "<BODY BACKGROUND=\"data/back_normal.jpg\" BGCOLOR=\"#091A40\"\r\n"
    " TEXT=\"#FFFFFF\" LINK=\"#DDDD00\" ALINK=\"#FFFF00\" VLINK=\"#888800\">\r\n"
    "</BODY>\r\n<MENU>\r\n";
inline constexpr char kPageTail[] = "</MENU>\r\n</HTML>\r\n";

// Hands out a byte string in pieces of at most `piece` bytes, as a file or a
// pipe does; reading at or after `fail_at` bytes fails as a device error.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string data, std::size_t piece, std::size_t fail_at = std::string::npos)
      : data_(std::move(data)), piece_(piece), fail_at_(fail_at) {}
  std::size_t read_some(char* buffer, std::size_t capacity) override;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

// Shows a byte string with CR, LF, NUL, Ctrl-Z, other controls and bytes
// 0x80 and above escaped, for readable failure messages.
std::string dump(std::string_view bytes);

// Channels over a map of file contents. Names are compared exactly. The
// "same file" rule and the modes behave as on disk.
class MemoryChannels : public TextChannels {
 public:
  std::map<std::string, std::string> files;
  // One entry per operation that reached a file: "open input NAME",
  // "open output NAME", "open append NAME", "close NAME".
  std::vector<std::string> log;

  MemoryChannels();
  ~MemoryChannels() override;

  // Makes the open of `name` fail with `reason`.
  void fail_open(std::string name, std::string reason = "Permission denied",
                 FailureKind kind = FailureKind::cannot_create);
  // Makes the `count`th write (1-based, write_line and write_text alike) to
  // `name` fail as a full disk does; the write's bytes are not stored.
  void fail_write(std::string name, int count);
  // Makes reading `name` fail after `lines` lines.
  void fail_read_after(std::string name, int lines);

  void open_channel(int channel, std::string_view name, ChannelMode mode) override;
  void check_outputs(const std::vector<std::string_view>& names) override;
  // The screen of a MemoryConsole is never one of the files.
  void check_screen_apart_from(int, const std::vector<std::string_view>&) override {}
  void close_channel(int channel) override;
  void close_all() override;
  bool at_end(int channel) override;
  std::string_view read_line(int channel) override;
  std::string_view read_line(int channel, LineMarks& marks) override;
  LineReader& line_reader(int channel) override;
  void mark_bytes(int channel, ByteMarker marker) override;
  void watch_fills(int channel, std::function<void()> watch) override;
  void write_line(int channel, std::string_view text) override;
  void write_text(int channel, std::string_view text) override;
  char* reserve_text(int channel, std::size_t size) override;
  void commit_text(int channel, std::size_t size) override;
  void use_pipeline(Pipeline*) override {}

  bool is_open(int channel) const { return open_.count(channel) != 0; }

 private:
  struct Open {
    std::string name;
    ChannelMode mode;
    std::unique_ptr<PieceSource> source;
    std::unique_ptr<LineReader> reader;
    bool line_end_first = false;
  };
  Open& channel_of(int channel, bool for_input);
  void write(int channel, std::string_view bytes);

  std::map<int, Open> open_;
  std::map<int, std::string> rooms_;  // by channel, for reserve_text
  std::map<std::string, std::pair<std::string, FailureKind>> open_failures_;
  std::map<std::string, int> write_failures_;  // name -> write number
  std::map<std::string, int> writes_;
  std::map<std::string, int> read_failures_;
};

// A console that keeps its log and hands out keys from a queue. When the
// queue is empty it answers "no key" until `input_ends` says otherwise.
class MemoryConsole : public Console {
 public:
  std::string screen;  // every line, each ended by CR LF
  std::deque<std::string> keys;
  bool input_ends = false;  // an empty queue means the input has ended
  int polls = 0;
  // Makes the `count`th log_line (1-based) fail.
  int fail_log_at = 0;
  // Makes the `count`th log_line (1-based) raise a stop by SIGTERM, as a
  // signal that comes while the screen waits.
  int stop_log_at = 0;
  // Whether the keys count as typed at a terminal.
  bool typed = false;
  std::string notices;  // every notice, each ended by LF

  void log_line(std::string_view text) override;
  void flush() override {}
  void discard_held() override {}
  void flush_without_waiting() override {}
  Key poll_key() override;
  // The leading keys of the queue that are not Escape, every line's when
  // the queue is empty and the input does not end; each key taken counts
  // as a poll.
  std::size_t plain_keys(std::size_t most) override;
  void pass_keys(std::size_t count) override;
  bool keys_are_typed() const override { return typed; }
  void show_notice(std::string_view line) override {
    notices.append(line);
    notices += '\n';
  }

 private:
  int logged_ = 0;
};

}  // namespace linksift
