// The run: start, the per-line loop through analysis and harvest, the endings
// and the one place where failures are caught.

#include "driver.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "harvest.h"
#include "line_batch.h"
#include "pipeline.h"
#include "line_reader.h"
#include "item_hash.h"
#include "report.h"
#include "seen_register.h"
#include "signals.h"

namespace linksift {

namespace {

constexpr std::string_view kEscape = "\x1b";
constexpr std::string_view kCtrlC = "\x03";
constexpr std::string_view kCtrlBackslash = "\x1c";
constexpr std::string_view kCtrlZ = "\x1a";
constexpr std::string_view kStopHint =
    "linksift: press Escape to stop the run (Ctrl-C, Ctrl-\\ and Ctrl-Z do not stop it)";

// The most lines taken in one run without a look at a stop signal.
constexpr std::size_t kLinesPerRun = 4096;

// Raised by the look at the keyboard inside a line when Escape was typed.
struct EscapeWhileReading {};

// The help: every option with an example, and how keys are given where the
// program runs. Plain ASCII in lines of at most 79 bytes, for any console.
constexpr std::string_view kHelp =
    "usage: linksift [CAPTURE-FILE]\n"
    "       linksift OPTION... [--] [CAPTURE-FILE]\n"
    "       linksift --help | -h | --version\n"
    "\n"
    "Harvests the web links and mail addresses of a mailbox capture (links.txt\n"
    "when none is named) into a screen log on standard output and into\n"
    "links2.txt, links2.htm and links.tmp in the current directory.\n"
    "\n"
    "Options come before the capture's name, each on its own (-b -a, not -ba).\n"
#ifdef _WIN32
    "A name that begins with \"-\" is given after -- or as .\\-name.\n"
#else
    "A name that begins with \"-\" is given after -- or as ./-name.\n"
#endif
    "  -b, --batch          read no keys: standard input is never read, and the\n"
    "                       whole capture is read\n"
    "                         linksift --batch capture.txt\n"
    "  -a, --all            every link and every address of a line, not only\n"
    "                       one of each\n"
    "                         linksift --all capture.txt\n"
    "  -n, --new            only the items that no earlier run in this directory\n"
    "                       reported; links.tmp keeps them and grows\n"
    "                         linksift --new capture.txt\n"
    "  -e, --encoding NAME  the capture's character set, for the page and the\n"
    "                       screen: cp437 (the default), cp850, cp1252, latin1\n"
    "                       or utf-8; also --encoding=NAME\n"
    "                         linksift --encoding utf-8 capture.txt\n"
    "  -u, --utf8           links2.txt and a redirected screen log in UTF-8\n"
    "                         linksift --utf8 capture.txt > log.txt\n"
#ifdef _WIN32
    "  -h, --help, /?       this text (/? only as the whole command line)\n"
#else
    "  -h, --help           this text\n"
#endif
    "      --version        the version\n"
    "\n"
#ifdef _WIN32
    "In a console window the run goes through by itself; Escape stops it.\n"
    "Without --batch, redirected standard input (a file, a pipe or < NUL) gives\n"
    "one key for each line, and its end stops the run. In a .bat file or a\n"
    "scheduled task, run it as  linksift --batch CAPTURE-FILE\n";
#else
    "On a terminal the run goes through by itself; Escape stops it. Without\n"
    "--batch, redirected standard input gives one key for each line, and its\n"
    "end stops the run. From a script or cron, run it as\n"
    "  linksift --batch CAPTURE-FILE\n";
#endif

// The help's first line, which a capture that cannot be opened recalls.
constexpr std::string_view kUsage = kHelp.substr(0, kHelp.find('\n'));
constexpr std::string_view kBusy =
    "another linksift run is writing links2.txt, links2.htm and links.tmp in this directory";

// The command text without the blanks around it: the capture's name, or the
// option asked for. The one place where blanks around a name are dropped.
std::string_view typed_words(std::string_view command_text) {
  const std::size_t first = command_text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = command_text.find_last_not_of(' ');
  return command_text.substr(first, last - first + 1);
}

// The line for a failure that is no ChannelFailure of an open file, or for
// any failure while the files are closed after a stop: a lack of memory, or
// a fault of the program itself, whose own words are no reason to act on.
std::string message_of_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ChannelFailure& failure) {
    return failure.what();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& fault) {
    return std::string("internal error: ") + fault.what();
  } catch (...) {
    return "internal error";
  }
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

std::string_view help_or_version_answer(const CommandLine& command) {
  static constexpr std::string_view kVersionLine = "linksift " LINKSIFT_VERSION "\n";
  if (command.asks == CommandLine::Asks::help) return kHelp;
  if (command.asks == CommandLine::Asks::version) return kVersionLine;
  return {};
}

Text input_name_from(std::string_view name_text) {
  const std::string_view name = typed_words(name_text);
  if (name.empty()) return Text(kDefaultInputName);
  return Text(name);
}

// The stages a line goes through, made before any output is emptied: a run
// that cannot have them leaves every output as it was.
struct RunDriver::Stages {
  Stages(TextChannels& channels, Console& console, const RunOptions& options)
      : key(fresh_hash_key()),
        report(channels, console, options.encoding, options.utf8),
        seen(channels, key),
        harvester(seen, report) {}

  // The key of the register's hash, under which the scan hashes each item.
  HashKey key;
  ReportWriter report;
  SeenRegister seen;
  Harvester harvester;
  // The capture's lines cut and scanned on workers; none where the run
  // scans them itself.
  std::unique_ptr<ScanAhead> ahead;
};

RunDriver::RunDriver(TextChannels& channels, Console& console, Pipeline* pipeline)
    : channels_(channels), console_(console), pipeline_(pipeline) {}

RunOutcome RunDriver::run(std::string_view command_text) {
  return run(parse_command_line(command_text));
}

RunOutcome RunDriver::run(const CommandLine& command) {
  RunOutcome outcome;
  if (command.asks == CommandLine::Asks::error) {
    outcome.status = kExitUsage;
    outcome.message = command.error;
    return outcome;
  }
  options_ = command.options;
  console_.set_text_form(options_.encoding, options_.utf8);
  try {
    // The banner's version is part of the system's own text, not the build's.
    console_.log_line("OnlineFile to HTML Linklist LINKSIFT V1.11");
    console_.log_line("");
    console_.log_line("LINKS.TXT -> LINKS2.HTM (LINKS2.TXT)");
    console_.log_line("");
    console_.log_line("searching...");

    look_at_files(command.capture_name);
    Stages stages(channels_, console_, options_);
    // A regular capture is scanned ahead on workers where the pipeline has
    // them.
    LineReader& reader = channels_.line_reader(kCaptureChannel);
    if (pipeline_ != nullptr && reader.source_regular()) {
      stages.ahead = pipeline_->scan_ahead(reader, kLinesPerRun, line_rules(), stages.key);
    }
    open_outputs(stages.seen);

    const LinesEnd end = process_lines(stages);
    if (end == LinesEnd::capture_ended) {
      end_normally();
    } else {
      channels_.close_all();
      console_.flush();
    }
    if (end == LinesEnd::keys_ended) outcome.message = keys_ended_message(command.typed);
    // A stop signal that came after the last look still ends the process
    // by that signal; the files are complete.
    outcome.stop_signal = pending_stop_signal();
  } catch (const ChannelFailure& failure) {
    outcome.status = kExitFailure;
    outcome.message = failure_message(failure);
    close_after_failure();
  } catch (const StopRequested& stop) {
    // The files get everything reported so far; the screen log only what
    // it can take without waiting. A further stop signal cuts none of this
    // short: the files' writes do not look at it.
    outcome.stop_signal = stop.signal_number;
    try {
      channels_.close_all();
    } catch (...) {
      outcome.status = kExitFailure;
      outcome.message = message_of_failure(std::current_exception());
    }
    console_.flush_without_waiting();
  } catch (...) {
    outcome.status = kExitFailure;
    outcome.message = message_of_failure(std::current_exception());
    close_after_failure();
  }
  return outcome;
}

// The capture first, so that a missing one ends the run before any output is
// touched; then standard output, which must lead neither into the capture
// nor into an output: the log's first lines are still held back then and are
// dropped, so that not a byte reaches it. That comes before any other failure
// of an output, whose message would let the held-back log out. Then every
// output is looked at before any is created or emptied.
void RunDriver::look_at_files(std::string_view capture_name) {
  channels_.open_channel(kCaptureChannel, input_name_from(capture_name), ChannelMode::input);
  const std::vector<std::string_view> outputs{run_file(kListChannel).name,
                                              run_file(kPageChannel).name,
                                              run_file(kRegisterChannel).name};
  try {
    channels_.check_screen_apart_from(kCaptureChannel, outputs);
  } catch (const ChannelFailure&) {
    console_.discard_held();
    throw;
  }
  channels_.check_outputs(outputs);
}

// The outputs that one check named are emptied together once all are open,
// so that an output that cannot be opened leaves every one as it was.
// The register is opened first of the outputs: its lock keeps a second run in
// the same directory away from all of them, and it is closed last. Where only
// new items are asked for, the register is kept and appended to, and what it
// holds is read before the list and the page are opened: a failure to read
// it leaves every output as it was.
void RunDriver::open_outputs(SeenRegister& seen) {
  const RunFile& register_file = run_file(kRegisterChannel);
  channels_.open_channel(register_file.channel, register_file.name,
                         options_.only_new ? ChannelMode::append : register_file.mode);
  if (options_.only_new) {
    channels_.watch_fills(kRegisterChannel, [] { throw_if_stop_requested(); });
    seen.take_known_items();
  }
  for (RunChannel channel : {kListChannel, kPageChannel}) {
    const RunFile& output = run_file(channel);
    channels_.open_channel(output.channel, output.name, output.mode);
  }
}

RunDriver::LinesEnd RunDriver::process_lines(Stages& stages) {
  ReportWriter& report = stages.report;
  Harvester& harvester = stages.harvester;

  report.write_head();
  // Each buffer is marked where a find can begin as it is filled: most lines
  // then have nothing to look at beyond their end.
  channels_.mark_bytes(kCaptureChannel, mark_find_starts);
  LineReader& reader = channels_.line_reader(kCaptureChannel);
  // The look at stop signals and typed keys while the run waits for lines:
  // inside a line that never ends (a run of NULs) too.
  const std::function<void()> watch = [this] { look_while_reading(); };
  // Where the run scans the lines itself, the reader looks at the run
  // before each read of its source.
  std::unique_ptr<ScanAhead>& ahead = stages.ahead;
  if (!ahead) channels_.watch_fills(kCaptureChannel, watch);
  // However the lines end, the workers stop before the capture is closed.
  struct StopAtExit {
    std::unique_ptr<ScanAhead>& workers;
    ~StopAtExit() { workers.reset(); }
  } stop_at_exit{ahead};
  LineBatch batch;
  LinesEnd end = LinesEnd::capture_ended;
  try {
    do {
      throw_if_stop_requested();
      if (ahead && !ahead->next(batch, watch)) {
        ahead.reset();  // no worker for it
        channels_.watch_fills(kCaptureChannel, watch);
      }
      if (!ahead) scan_lines(reader, kLinesPerRun, false, line_rules(), stages.key, batch);
    } while (take_batch(batch, harvester, end));
  } catch (const EscapeWhileReading&) {
    return LinesEnd::escape;
  }
  if (end == LinesEnd::capture_ended) report.write_tail();
  return end;
}

// Each line takes its key before it is taken into the run: the lines whose
// keys ask for nothing go in one run, and the others one at a time. A batch
// ended by a failure to read a line takes that line's key first, as the
// line would have; a stop or an Escape seen while the batch was scanned
// comes after its lines.
bool RunDriver::take_batch(const LineBatch& batch, Harvester& harvester, LinesEnd& end) {
  std::size_t line = 0;
  auto found = batch.found.begin();
  const auto take_lines_to = [&](std::size_t stop) {
    for (; found != batch.found.end() && found->index < stop; ++found) {
      take_found(batch, *found, harvester);
    }
    lines_read_ += stop - line;
    line = stop;
  };
  // False when the next key ends the run.
  const auto key_allows_line = [&] {
    const Key key = console_.poll_key();
    if (key.input_ended()) {
      end = LinesEnd::keys_ended;
      return false;
    }
    if (is_escape(key)) {
      end = LinesEnd::escape;
      return false;
    }
    return true;
  };
  // A run without keys takes every line as it comes.
  if (options_.batch) take_lines_to(batch.line_count);
  while (line < batch.line_count) {
    if (line > 0) throw_if_stop_requested();
    if (const std::size_t keys = console_.plain_keys(batch.line_count - line); keys > 0) {
      console_.pass_keys(keys);
      take_lines_to(line + keys);
      continue;
    }
    if (!key_allows_line()) return false;
    take_lines_to(line + 1);
  }
  if (batch.failure) {
    try {
      std::rethrow_exception(batch.failure);
    } catch (const ChannelFailure&) {
      if (!options_.batch && !key_allows_line()) return false;
      throw;
    }
  }
  if (batch.ended) {
    end = LinesEnd::capture_ended;
    return false;
  }
  return true;
}

void RunDriver::take_found(const LineBatch& batch, const FoundLine& found,
                           Harvester& harvester) {
  if (take_into_message(batch.text(found.raw_line), found.header, found.list_line, context_)) {
    return;
  }
  for (const FoundItem& item : batch.items_of(found)) {
    harvester.report_if_new({item.kind, batch.text(item.text)}, item.tag, context_);
  }
}

// Typed keys are looked at inside a long line too; redirected keys stay one
// a line, so that a run takes the same lines for the same input.
void RunDriver::look_while_reading() {
  throw_if_stop_requested();
  if (options_.batch || !console_.keys_are_typed()) return;
  if (is_escape(console_.poll_key())) throw EscapeWhileReading{};
}

// The keys that stop other programs are keys like any other here; the first
// of them in a run gets a word on how to stop it.
bool RunDriver::is_escape(const Key& key) {
  const std::string_view text = key.text();
  if (text == kEscape) return true;
  if (!hinted_ && (text == kCtrlC || text == kCtrlBackslash || text == kCtrlZ) &&
      console_.keys_are_typed()) {
    hinted_ = true;
    console_.show_notice(kStopHint);
  }
  return false;
}

// "ok" is shown only once every file is written and closed.
void RunDriver::end_normally() {
  channels_.close_all();
  console_.log_line("ok");
  console_.log_line("");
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

// The keys ran out: the rule, and the same command as typed with --batch in
// front, which reads no keys.
std::string RunDriver::keys_ended_message(std::string_view typed) const {
  std::string message = "stopped after " + std::to_string(lines_read_) +
                        " of the capture's lines: standard input ended (each byte of "
                        "redirected input is one key; run it as: linksift --batch";
  if (!typed.empty()) {
    message += ' ';
    message += typed;
  }
  message += ")";
  return message;
}

// A failure on the capture file names it as the user typed it (its channel
// has that name), and a capture that cannot be opened reminds of how to name
// another one.
std::string RunDriver::failure_message(const ChannelFailure& failure) const {
  if (failure.kind() == FailureKind::busy) return std::string(kBusy);
  std::string message = failure.what();
  if (failure.channel() == kCaptureChannel && failure.kind() == FailureKind::cannot_open) {
    message += " (" + std::string(kUsage) + ")";
  }
  return message;
}

}  // namespace linksift
