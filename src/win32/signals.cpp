// The stop requests of a Windows console program: Ctrl-C and Ctrl-Break are
// ignored; closing the console window, logging off and shutting down ask the
// run to end as SIGHUP does. The system calls the handler on a thread of its
// own and ends the process once the handler returns, so the handler waits
// for the run to close its files first.

#include <windows.h>

#include <atomic>

#include "signals.h"
#include "win32/console_control.h"

namespace linksift {

namespace {

// Set by the handler's thread, read by the run's; the first stop stays.
std::atomic<int> g_stop_signal{0};

void note_first_stop(int signal_number) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
}
// Signalled when the run has closed its files and the process may end.
HANDLE g_run_ended = nullptr;

BOOL WINAPI on_console_control(DWORD event) {
  return handle_console_control(event) ? TRUE : FALSE;
}

}  // namespace

bool handle_console_control(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      note_first_stop(kHangUpSignal);
      // The system ends the process a few seconds after the event at the
      // latest; until then the run has the time to complete its files.
      if (g_run_ended != nullptr) WaitForSingleObject(g_run_ended, kCloseWaitMs);
      return true;
    default:
      return false;
  }
}

void install_signal_handlers() {
  if (g_run_ended == nullptr) g_run_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

void note_stop_request(int signal_number) { note_first_stop(signal_number); }

void forget_stop_request() { g_stop_signal.store(0); }

int pending_stop_signal() { return g_stop_signal.load(); }

void throw_if_stop_requested() {
  const int signal_number = pending_stop_signal();
  if (signal_number != 0) throw StopRequested{signal_number};
}

void end_by_signal(int signal_number) {
  if (g_run_ended != nullptr) SetEvent(g_run_ended);
  ExitProcess(static_cast<UINT>(128 + signal_number));
}

}  // namespace linksift
