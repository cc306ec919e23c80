// The run: start, the per-line loop through analysis and harvest, the endings
// and the one place where failures are caught.

#include "driver.h"

#include <new>

#include "harvest.h"
#include "report.h"
#include "signals.h"

namespace linksift {

namespace {

constexpr std::string_view kEscape = "\x1b";
constexpr std::string_view kUsage = "usage: linksift [CAPTURE-FILE]";
constexpr std::string_view kBusy =
    "another linksift run is writing links2.txt, links2.htm and links.tmp in this directory";

std::string_view without_leading_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view without_trailing_blanks(std::string_view text) {
  const std::size_t last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

}  // namespace

Text command_text_from(int argc, const char* const* argv) {
  Text text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

Text input_name_from(std::string_view command_text) {
  const std::string_view name = without_leading_blanks(command_text);
  if (name.empty()) return Text(kDefaultInputName);
  return Text(name);
}

RunDriver::RunDriver(TextChannels& channels, Console& console)
    : channels_(channels), console_(console) {}

RunOutcome RunDriver::run(std::string_view command_text) {
  RunOutcome outcome;
  try {
    console_.log_line("OnlineFile to HTML Linklist LINKSIFT V" + Text(kVersion));
    console_.log_line("");
    console_.log_line("LINKS.TXT -> LINKS2.HTM (LINKS2.TXT)");
    console_.log_line("");
    console_.log_line("searching...");

    open_files(command_text);

    if (process_lines()) {
      end_normally();
    } else {
      channels_.close_all();
      console_.flush();
    }
    // A stop signal that came after the last look still ends the process
    // by that signal; the files are complete.
    outcome.stop_signal = pending_stop_signal();
  } catch (const ChannelFailure& failure) {
    outcome.status = kExitFailure;
    outcome.message = failure_message(failure, command_text);
    close_after_failure();
  } catch (const std::bad_alloc&) {
    outcome.status = kExitFailure;
    outcome.message = "out of memory";
    close_after_failure();
  } catch (const std::exception& error) {
    outcome.status = kExitFailure;
    outcome.message = error.what();
    close_after_failure();
  } catch (const StopRequested& stop) {
    // The files get everything reported so far; the screen log only what
    // it can take without waiting.
    outcome.stop_signal = stop.signal_number;
    try {
      channels_.close_all();
    } catch (const ChannelFailure& failure) {
      outcome.status = kExitFailure;
      outcome.message = failure.what();
    }
    console_.flush_without_waiting();
  }
  return outcome;
}

// The capture first, so that a missing one ends the run before any output is
// touched; then every output is looked at before any is created or emptied.
// The register is opened first of the outputs: its lock keeps a second run in
// the same directory away from all of them, and it is closed last.
void RunDriver::open_files(std::string_view command_text) {
  const RunFile& list = run_file(kListChannel);
  const RunFile& page = run_file(kPageChannel);
  const RunFile& register_file = run_file(kRegisterChannel);
  channels_.open_channel(kCaptureChannel, input_name_from(command_text), ChannelMode::input);
  channels_.check_outputs({list.name, page.name, register_file.name});
  for (const RunFile* output : {&register_file, &list, &page}) {
    channels_.open_channel(output->channel, output->name, output->mode);
  }
}

bool RunDriver::process_lines() {
  ReportWriter report(channels_, console_);
  SeenRegister seen(channels_);
  Harvester harvester(seen, report);

  report.write_head();
  // A stop signal is looked at before each line: the end test may wait for
  // the capture (a named pipe), and a signal that came during a write to a
  // slow screen interrupted no wait.
  for (;;) {
    throw_if_stop_requested();
    if (channels_.at_end(kCaptureChannel)) break;
    const Key key = console_.poll_key();
    if (key.input_ended() || key.text() == kEscape) return false;

    const std::string_view raw_line = channels_.read_line(kCaptureChannel);
    const LineScan scan = analyse_line(raw_line, context_);
    if (!scan.skip_line) {
      harvester.harvest_mail(raw_line, scan, context_);
      harvester.harvest_home(raw_line, scan, context_);
    }
  }
  report.write_tail();
  return true;
}

void RunDriver::end_normally() {
  console_.log_line("ok");
  console_.log_line("");
  channels_.close_all();
  console_.flush();
}

void RunDriver::close_after_failure() {
  try {
    channels_.close_all();
  } catch (...) {
  }
  try {
    console_.flush();
  } catch (...) {
  }
}

// A failure on the capture file names it as the user typed it, and a capture
// that cannot be opened reminds of how to name another one.
std::string RunDriver::failure_message(const ChannelFailure& failure,
                                       std::string_view command_text) const {
  if (failure.kind() == FailureKind::busy) return std::string(kBusy);
  if (failure.channel() != kCaptureChannel) return failure.what();
  std::string_view typed = without_trailing_blanks(without_leading_blanks(command_text));
  if (typed.empty()) typed = kDefaultInputName;
  std::string message = std::string(typed) + ": " + failure.operation() + ": " +
                        failure.reason();
  if (failure.kind() == FailureKind::cannot_open) {
    message += " (" + std::string(kUsage) + ")";
  }
  return message;
}

}  // namespace linksift
