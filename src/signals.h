// The process's signals: SIGINT ignored (Ctrl-C never interrupts a run),
// SIGTERM and SIGHUP noted so that the run can end cleanly, SIGPIPE and
// SIGXFSZ ignored so that a closed pipe or a file-size limit is a write
// failure. Every other signal that ends the process puts the terminal back
// first and then ends it; SIGTSTP, SIGTTIN and SIGTTOU put it back and stop
// it, and SIGCONT takes the key mode again. On Windows: Ctrl-C and
// Ctrl-Break ignored, and a closed console window, a logoff or a shutdown
// noted as SIGHUP is.
#pragma once

#if !defined(_WIN32)
#include <termios.h>
#endif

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

#if !defined(_WIN32)
// Notes the settings that terminal `fd` must get back however the process
// ends: by end_by_signal or by exit. Replaces an earlier note.
void note_terminal_to_restore(int fd, const termios& settings);

// Notes the key mode that the terminal of note_terminal_to_restore is in,
// for SIGCONT to take again after a stop.
void note_key_mode(const termios& key_settings);

// True when this process is in the foreground process group of terminal
// `fd`: only then may it change the terminal's settings or read keys.
bool terminal_in_foreground(int fd);

// Puts the noted settings back, if any, and forgets the note (the key mode
// too).
void restore_noted_terminal();
#endif

}  // namespace linksift
