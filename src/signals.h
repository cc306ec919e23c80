// The process's signals: SIGINT ignored (Ctrl-C never interrupts a run),
// SIGTERM and SIGHUP noted so that the run can end cleanly, SIGPIPE and
// SIGXFSZ ignored so that a closed pipe or a file-size limit is a write
// failure. Every other signal that ends the process puts the terminal back
// first and then ends it; SIGTSTP, SIGTTIN and SIGTTOU put it back and stop
// it, and SIGCONT takes the key mode again. A signal that is ignored when the
// program starts is left ignored. On Windows: Ctrl-C and Ctrl-Break ignored,
// and a closed console window, a logoff or a shutdown noted as SIGHUP is.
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

// Notes a stop as if `signal_number` had arrived (a hung-up terminal seen
// by a write). The first stop noted is the one that stays.
void note_stop_request(int signal_number);

// Raises StopRequested when a stop signal has arrived.
void throw_if_stop_requested();

// Ends the process by `signal_number` with its default action, after putting
// back the noted terminal settings.
[[noreturn]] void end_by_signal(int signal_number);


}  // namespace linksift
