// RunDriver: the banner, the capture file's name, the open order, the loop
// over the capture's lines and every ending of a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis.h"
#include "channels.h"
#include "console.h"
#include "options.h"
#include "text.h"

namespace linksift {

constexpr std::string_view kDefaultInputName = run_file(kCaptureChannel).name;

enum ExitStatus { kExitOk = 0, kExitFailure = 1 };

// How a run ended.
struct RunOutcome {
  int status = kExitOk;
  // The one line for standard error (without "linksift: " and the line end):
  // why the run failed, or that the keys on standard input ran out; else
  // empty.
  std::string message;
  // SIGTERM or SIGHUP when the run was asked to end by it, else 0. The
  // channels are closed; the caller ends the process by this signal.
  int stop_signal = 0;
};

// The text of the command line after the program's name: its words joined
// with single spaces.
Text command_text_from(int argc, const char* const* argv);

// The answer to a command line that asks for the help or the version: the
// text for standard output, lines ended by LF; empty for any other.
std::string_view help_or_version_answer(const CommandLine& command);

// The capture file's name from the text that names it: the blanks around it
// dropped, the rest as typed, "links.txt" when nothing is left.
Text input_name_from(std::string_view name_text);

struct FoundLine;
class Harvester;
class Pipeline;
class SeenRegister;
struct LineBatch;

class RunDriver {
 public:
  // `pipeline`, where given, may scan the capture ahead of the run; it must
  // be the one the channels use.
  RunDriver(TextChannels& channels, Console& console, Pipeline* pipeline = nullptr);

  // Runs the whole job as the command line asks (REQUIRES: it asks for a
  // run). Never raises a channel failure: every ending closes every channel.
  RunOutcome run(const CommandLine& command);
  // The same for a command text that parse_command_line takes as a run.
  RunOutcome run(std::string_view command_text);

 private:
  struct Stages;
  void look_at_files(std::string_view capture_name);
  void open_outputs(SeenRegister& seen);
  enum class LinesEnd { capture_ended, escape, keys_ended };
  LinesEnd process_lines(Stages& stages);
  // Takes the lines of `batch` into the run; false, with `end` set, when
  // the run's lines end with it or before its end.
  bool take_batch(const LineBatch& batch, Harvester& harvester, LinesEnd& end);
  void take_found(const LineBatch& batch, const FoundLine& found, Harvester& harvester);
  LineRules line_rules() const {
    return options_.all ? LineRules::every_item : LineRules::one_of_each;
  }
  // The look at the stop signals and typed keys inside a line.
  void look_while_reading();
  // True for Escape; shows, once a run, how to stop it when a key that
  // stops other programs is typed.
  bool is_escape(const Key& key);
  std::string keys_ended_message(std::string_view typed) const;
  void end_normally();
  // Closes every channel and writes out the screen log after a failure; a
  // further failure is not reported, the first one is.
  void close_after_failure();
  std::string failure_message(const ChannelFailure& failure) const;

  TextChannels& channels_;
  Console& console_;
  Pipeline* pipeline_;
  RunOptions options_;
  MessageContext context_;
  std::uint64_t lines_read_ = 0;
  bool hinted_ = false;
};

}  // namespace linksift
