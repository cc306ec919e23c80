// The process's signals: SIGINT ignored (Ctrl-C never interrupts a run),
// SIGTERM and SIGHUP noted so that the run can end cleanly, SIGPIPE ignored
// so that a closed pipe on standard output is a write failure.
#pragma once

namespace linksift {

// Raised, from the places that may wait, when SIGTERM or SIGHUP has arrived.
struct StopRequested {
  int signal_number;
};

// Installs the handlers. The handlers interrupt waiting system calls.
void install_signal_handlers();

// The signal that asks the run to end, or 0.
int pending_stop_signal();

// Raises StopRequested when a stop signal has arrived.
void throw_if_stop_requested();

// Ends the process by `signal_number` with its default action.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace linksift
