// Test doubles: channels and a console held in memory, with a record of what
// was opened and a way to make a chosen operation fail; byte dumps.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channel_table.h"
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

class MemoryChannels;

// A file of MemoryChannels: the string of its name in the channels' `files`,
// read in small pieces as a pipe gives them and written as a disk takes it.
// It is no regular file (see ChannelTable): the table reads and writes it on
// the run's thread, and lines are cut as the bytes come.
class MemoryFile : public ByteSource, public ByteSink {
 public:
  // The pieces a read hands out, small so that lines cross reads.
  static constexpr std::size_t kReadPiece = 7;

  MemoryFile(int channel, const std::string& name, MemoryChannels& owner, ChannelMode mode);
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() override;

  // An input reads what its file holds; an append file what it held when it
  // was opened.
  std::size_t read_some(char* buffer, std::size_t capacity) override;
  std::size_t write_some(const char* data, std::size_t size) override;
  void close();
  void empty();
  const std::string& identity() const { return name_; }
  bool regular() const { return false; }
  bool ends_open() const;

 private:
  MemoryChannels& owner_;
  int channel_;
  std::string name_;
  std::string& bytes_;  // in the owner's `files`
  std::size_t read_ = 0;
  std::size_t read_end_;                            // where the data ends
  std::size_t read_fails_at_ = std::string::npos;  // where a read fails
  std::size_t written_ = 0;                         // since the open
  std::size_t disk_room_ = std::string::npos;      // what the disk takes
  bool open_ = true;
};

// The channel table over a map of file contents: what is opened, checked,
// emptied, buffered, closed and refused, and in what order, is the table's.
// Names are compared exactly and are the files' identities; standard output
// is never one of the files.
class MemoryChannels : public ChannelTable<MemoryFile, std::string> {
 public:
  std::map<std::string, std::string> files;
  // One entry per operation that reached a file: "check output NAME" (the
  // look before the outputs are opened), "open input NAME", "open output
  // NAME", "open append NAME", "empty NAME", "close NAME". Mutable, since
  // the look is a const operation.
  mutable std::vector<std::string> log;

  MemoryChannels() = default;
  // Closes what is still open while the files are still there.
  ~MemoryChannels() override;

  // Makes the open of `name` fail with `reason`.
  void fail_open(std::string name, std::string reason = "Permission denied",
                 FailureKind kind = FailureKind::cannot_create);
  // Makes emptying `name` fail with `reason`.
  void fail_empty(std::string name, std::string reason = "Permission denied");
  // Makes `name` a file on a full disk once `bytes` bytes were written to it
  // since it was opened: a write takes what still fits, the next one fails.
  void fail_write_after(std::string name, std::size_t bytes);
  // Makes reading `name` fail after `lines` lines (each ended by a CR, an LF
  // right after it included).
  void fail_read_after(std::string name, int lines);

  // Whether a file is open on `channel`.
  bool is_open(int channel) const { return open_channels_.count(channel) != 0; }

 private:
  friend class MemoryFile;

  void open_file(int channel, const std::string& given, ChannelMode mode) override;
  std::optional<std::string> look_before_output(const std::string& given) const override;
  std::optional<std::string> screen_file_identity() const override { return std::nullopt; }

  std::set<int> open_channels_;
  std::map<std::string, std::pair<std::string, FailureKind>> open_failures_;
  std::map<std::string, std::string> empty_failures_;
  std::map<std::string, std::size_t> disk_rooms_;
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
