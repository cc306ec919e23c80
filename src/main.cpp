// linksift: harvests the web links and mail addresses of a mailbox capture
// into a screen log, links2.txt and links2.htm.

#include <unistd.h>

#include <memory>
#include <string>

#include "channels.h"
#include "console.h"
#include "driver.h"
#include "signals.h"

namespace {

void write_error_line(const std::string& message) {
  const std::string line = "linksift: " + message + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace linksift;
  reserve_standard_descriptors();
  install_signal_handlers();

  RunOutcome outcome;
  {
    // The console puts the terminal back when it goes out of scope, before
    // anything is said on standard error.
    std::unique_ptr<Console> console = make_posix_console();
    std::unique_ptr<TextChannels> channels = make_posix_channels();
    RunDriver driver(*channels, *console);
    outcome = driver.run(command_text_from(argc, argv));
  }
  if (!outcome.message.empty()) write_error_line(outcome.message);
  if (outcome.stop_signal != 0) end_by_signal(outcome.stop_signal);
  return outcome.status;
}
