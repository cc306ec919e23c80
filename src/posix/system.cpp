// The program's view of a POSIX system.

#include "posix/posix_layer.h"
#include "system.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>


#include "driver.h"
#include "signals.h"

namespace linksift {

void prepare_process() {
  reserve_standard_descriptors();
  install_signal_handlers();
}

// The shell has split the command line into words; they are joined again.
Text system_command_text(int argc, const char* const* argv) {
  return command_text_from(argc, argv);
}

std::unique_ptr<Console> make_system_console(const RunOptions& options) {
  return make_posix_console(options);
}

std::unique_ptr<TextChannels> make_system_channels() { return make_posix_channels(); }

namespace {

// Writes without taking memory; 0, or the error number of the write that
// failed (a write that takes nothing has no room).
int write_out(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// SIGPIPE is ignored from here on, as in a run: a reader that went away
// makes the write fail with EPIPE, which the caller reports.
int write_standard_output(std::string_view text) {
  ::signal(SIGPIPE, SIG_IGN);
  return write_out(STDOUT_FILENO, text);
}

void write_error_line(std::string_view message) {
  write_out(STDERR_FILENO, "linksift: ");
  write_out(STDERR_FILENO, message);
  write_out(STDERR_FILENO, "\n");
}

void end_process_now(int status) {
  restore_noted_terminal();
  _exit(status);
}

}  // namespace linksift
