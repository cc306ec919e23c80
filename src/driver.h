// RunDriver: the banner, the capture file's name, the open order, the loop
// over the capture's lines and every ending of a run.
#pragma once

#include <string>
#include <string_view>

#include "analysis.h"
#include "channels.h"
#include "console.h"
#include "text.h"

namespace linksift {

constexpr std::string_view kVersion = "1.11";
constexpr std::string_view kDefaultInputName = run_file(kCaptureChannel).name;

enum ExitStatus { kExitOk = 0, kExitFailure = 1 };

// How a run ended.
struct RunOutcome {
  int status = kExitOk;
  // The one line for standard error (without "linksift: " and the line end);
  // empty unless the run failed.
  std::string message;
  // SIGTERM or SIGHUP when the run was asked to end by it, else 0. The
  // channels are closed; the caller ends the process by this signal.
  int stop_signal = 0;
};

// The text of the command line after the program's name: its words joined
// with single spaces.
Text command_text_from(int argc, const char* const* argv);

// The capture file's name from the command text: leading blanks skipped, the
// rest as typed, "links.txt" when nothing is left.
Text input_name_from(std::string_view command_text);

class RunDriver {
 public:
  RunDriver(TextChannels& channels, Console& console);

  // Runs the whole job on the capture named by `command_text`. Never raises
  // a channel failure: every ending closes every channel.
  RunOutcome run(std::string_view command_text);

 private:
  void open_files(std::string_view command_text);
  // Returns false when the run was stopped early by Escape or by the end of
  // the keys on standard input.
  bool process_lines();
  void end_normally();
  // Closes every channel and writes out the screen log after a failure; a
  // further failure is not reported, the first one is.
  void close_after_failure();
  std::string failure_message(const ChannelFailure& failure,
                              std::string_view command_text) const;

  TextChannels& channels_;
  Console& console_;
  MessageContext context_;
};

}  // namespace linksift
