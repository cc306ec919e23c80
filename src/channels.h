// TextChannels: the run's four files on numbered channels, and the reasons
// of the outputs a run refuses.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "line_marks.h"
#include "text.h"

namespace linksift {

class LineReader;

enum class ChannelMode {
  input,   // reads an existing file
  output,  // creates the file or empties it, then writes it
  append,  // creates the file or keeps it: reads it, then writes after it
};

// The run's four files, each on its own channel: its name and its role. The
// capture's name is the one typed on the command line; this one when none is
// typed.
enum RunChannel : int {
  kCaptureChannel = 1,
  kListChannel = 2,
  kPageChannel = 3,
  kRegisterChannel = 4,
};
struct RunFile {
  RunChannel channel;
  std::string_view name;
  ChannelMode mode;
  std::string_view role;
};
inline constexpr RunFile kRunFiles[] = {
    {kCaptureChannel, "links.txt", ChannelMode::input,
     "the capture, read line by line to its end"},
    {kListChannel, "links2.txt", ChannelMode::output,
     "the text list: every group header and item"},
    {kPageChannel, "links2.htm", ChannelMode::output,
     "the HTML page: the same groups and items in a page frame"},
    {kRegisterChannel, "links.tmp", ChannelMode::output,
     "the register: every item reported in this run (with --new, after those of "
     "earlier runs), one per line; opened "
     "first of the outputs and closed last, its lock keeps a second run out"},
};
constexpr const RunFile& run_file(RunChannel channel) { return kRunFiles[channel - 1]; }

// The channels of a run: 1 to kChannelCount, those of kRunFiles.
class TextChannels {
 public:
  static constexpr int kChannelCount = 4;

  TextChannels() = default;
  TextChannels(const TextChannels&) = delete;
  TextChannels& operator=(const TextChannels&) = delete;
  virtual ~TextChannels() = default;

  // Opens `name` on the closed `channel`. REQUIRES: 1 <= channel <= kChannelCount.
  // Blanks in `name` are part of it. The name is taken as it stands
  // when a file of that name exists; else each of its components is matched
  // in any letter case (a to z only), the first match in unsigned byte order
  // winning; else it stands as given (and an output is created so).
  //
  // An output is refused (kind refused) when it is the same file as one open
  // on any channel, or when a symbolic link on its way (its name or any link
  // followed from it) is owned by someone other than the user running the
  // program or root; those links are followed, a dangling one too, and none
  // put there since the look. An output that is a regular file is locked for as
  // long as its channel stays open, and only then emptied; one that another
  // process holds locked fails with kind busy and stays as it was. Devices
  // and FIFOs are neither locked nor emptied.
  //
  // An append channel is opened, refused and locked as an output, and never
  // emptied. It reads as an input what a regular file held when it was
  // opened (a device or FIFO holds nothing to read), and writes after the
  // file's last byte, with a CR LF before the first write when that byte is
  // neither CR nor LF.
  virtual void open_channel(int channel, std::string_view name,
                            ChannelMode mode) = 0;
  // Raises, before any of `names` is opened for output, the failure that
  // opening it would raise for what can be known beforehand: a directory, a
  // symbolic link on its way that another user owns, a file open on a
  // channel, a file reached by two of `names` (a file that does not exist
  // yet: by the place it would be created in). Creates, empties and locks nothing;
  // open_channel checks again. The outputs named here are emptied together
  // once open_channel has opened the last of them; until then each keeps its
  // content, also when it is closed.
  virtual void check_outputs(const std::vector<std::string_view>& names) = 0;
  // Raises a failure (channel 0, "standard output", kind refused) when
  // standard output is a regular file that is the file open on the input
  // `channel` (none when it is closed) or the file one of `outputs` leads
  // to, by whatever name either reached it: the screen log would be written
  // into the capture as it is read, or mixed into an output. An output that
  // cannot be looked at counts as no such file; check_outputs reports it.
  // Creates, empties and locks nothing.
  virtual void check_screen_apart_from(int channel,
                                       const std::vector<std::string_view>& outputs) = 0;
  // Writes what is waiting and closes; does nothing on a closed channel. The
  // channel is closed afterwards even when the failure is raised.
  virtual void close_channel(int channel) = 0;
  // Closes every open channel: the outputs first, the lowest number first
  // (so the register, whose lock keeps other runs out, after the list and
  // the page), then the capture, whose reading may still be going on; raises
  // the first failure after all are closed.
  virtual void close_all() = 0;
  // True when no byte of data is left on the input `channel`.
  virtual bool at_end(int channel) = 0;
  // The next line of the input `channel`, without its line end. The view
  // stays valid until the next operation on that channel.
  virtual std::string_view read_line(int channel) = 0;
  // The same line with the marks of its bytes, as the marker set by
  // mark_bytes gave them; a line without marks when none is set.
  virtual std::string_view read_line(int channel, LineMarks& marks) = 0;
  // The line reader of the input `channel`, for a caller that takes many
  // lines: at_end and read_line of the channel are its own.
  virtual LineReader& line_reader(int channel) = 0;
  // Marks the bytes of every buffer the input `channel` fills from now on
  // with `marker`; nullptr marks none.
  virtual void mark_bytes(int channel, ByteMarker marker) = 0;
  // Calls `watch` before each read that refills the input `channel`'s
  // buffer, so at least once per buffer of bytes, inside a line as well;
  // what it raises comes out of at_end or read_line. An empty function
  // takes the watch away.
  virtual void watch_fills(int channel, std::function<void()> watch) = 0;
  // `text` followed by CR LF.
  virtual void write_line(int channel, std::string_view text) = 0;
  // `text` alone; the next write continues the same line.
  virtual void write_text(int channel, std::string_view text) = 0;
  // Room for `size` bytes on the output `channel`, to build them where they
  // are to be written from: nothing built there is written before
  // commit_text. What waited on the channel before may be written out
  // first. Raises as write_text does. The room lasts until the next
  // operation on `channel`; operations on other channels leave it alone.
  virtual char* reserve_text(int channel, std::size_t size) = 0;
  // Writes the first `size` bytes of the room reserve_text gave last, as
  // write_text of them would. REQUIRES: `size` is at most the room's size,
  // and nothing else was done on `channel` since.
  virtual void commit_text(int channel, std::size_t size) = 0;
};

// The reasons of the refused outputs, the same on every system: one that is
// the same file as the one on channel `holder` or named `holder_name`, and a
// symbolic link that another user owns.
std::string same_file_reason(int holder, std::string_view holder_name);
inline constexpr std::string_view kForeignLinkReason =
    "it is a symbolic link that another user owns";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kScreenName = "standard output";
inline constexpr std::string_view kScreenIsCaptureReason =
    "it is the capture file; write the screen log elsewhere";
// Why standard output may not lead to the output `output`.
std::string screen_is_output_reason(std::string_view output);

}  // namespace linksift
