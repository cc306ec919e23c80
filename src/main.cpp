// linksift: harvests the web links and mail addresses of a mailbox capture
// into a screen log, links2.txt and links2.htm.

#include <unistd.h>

#include <exception>
#include <memory>
#include <new>
#include <string_view>

#include "channels.h"
#include "console.h"
#include "driver.h"
#include "signals.h"

namespace {

// Writes without taking memory: these writes also report that there is none.
void write_out(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_error_line(std::string_view message) {
  write_out(STDERR_FILENO, "linksift: ");
  write_out(STDERR_FILENO, message);
  write_out(STDERR_FILENO, "\n");
}

// The last resort: with too little memory even to raise an exception the
// run cannot go on, but it still ends with one line and status 1, the
// terminal given back.
[[noreturn]] void end_without_memory() {
  linksift::restore_noted_terminal();
  write_error_line("out of memory");
  _exit(linksift::kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linksift;
  std::set_terminate(end_without_memory);
  try {
    const Text command_text = command_text_from(argc, argv);
    const std::string_view answer = help_or_version_answer(command_text);
    if (!answer.empty()) {
      write_out(STDOUT_FILENO, answer);
      return kExitOk;
    }
    reserve_standard_descriptors();
    install_signal_handlers();

    RunOutcome outcome;
    {
      // The console puts the terminal back when it goes out of scope, before
      // anything is said on standard error.
      std::unique_ptr<Console> console = make_posix_console();
      std::unique_ptr<TextChannels> channels = make_posix_channels();
      RunDriver driver(*channels, *console);
      outcome = driver.run(command_text);
    }
    if (!outcome.message.empty()) write_error_line(outcome.message);
    if (outcome.stop_signal != 0) end_by_signal(outcome.stop_signal);
    return outcome.status;
  } catch (...) {
    // Only a lack of memory gets out of a run; the channels were closed as
    // the run's objects went.
    end_without_memory();
  }
}
