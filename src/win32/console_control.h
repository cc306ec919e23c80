// The console control events of a Windows process, for the handler and its
// tests.
#pragma once

namespace linksift {

// The number a stop by a closed console window, a logoff or a shutdown
// carries: that of SIGHUP, which ends a run for the same reasons elsewhere.
constexpr int kHangUpSignal = 1;
// How long the handler holds the process for the run to close its files.
constexpr unsigned long kCloseWaitMs = 4000;

// What the handler does with console control `event`: true when it is taken
// (Ctrl-C and Ctrl-Break ignored; a close, logoff or shutdown noted as a
// stop, after which the call waits until the run has ended or the wait
// expires), false for an event it does not know.
bool handle_console_control(unsigned long event);

// Forgets a noted stop, so that a test can look at the handler more than
// once in one process.
void forget_stop_request();

}  // namespace linksift
