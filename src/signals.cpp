// The process's signal handling: the stop signals are noted for the run to
// see, and the terminal settings noted by the console are put back at any end.

#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace linksift {

namespace {

// Written by the handler, read by the run: the one global a handler needs.
volatile sig_atomic_t g_stop_signal = 0;

// The terminal to put back. It is process state by nature: the exit hook and
// end_by_signal, which know nothing of the console, must reach it. Only
// normal code (never a handler) touches it.
struct NotedTerminal {
  bool noted = false;
  bool exit_hook_installed = false;
  int fd = -1;
  termios settings{};
};

NotedTerminal& noted_terminal() {
  static NotedTerminal terminal;
  return terminal;
}

// A second stop signal changes nothing: the run ends by the first.
extern "C" void note_stop_signal(int signal_number) {
  const int saved_errno = errno;
  if (g_stop_signal == 0) g_stop_signal = signal_number;
  errno = saved_errno;
}

extern "C" void restore_at_exit() { restore_noted_terminal(); }

void set_disposition(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in poll or read must return EINTR so that the run
  // sees the stop at once.
  action.sa_flags = 0;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  set_disposition(SIGINT, SIG_IGN);
  set_disposition(SIGPIPE, SIG_IGN);
  // A write past a file-size limit then fails with EFBIG and is reported
  // like a full disk, instead of ending the process without a word.
  set_disposition(SIGXFSZ, SIG_IGN);
  set_disposition(SIGTERM, note_stop_signal);
  set_disposition(SIGHUP, note_stop_signal);
}

int pending_stop_signal() { return g_stop_signal; }

void note_stop_request(int signal_number) {
  // The handler may run in between; it keeps a signal that came first.
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, &previous);
  if (g_stop_signal == 0) g_stop_signal = signal_number;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void throw_if_stop_requested() {
  const int signal_number = g_stop_signal;
  if (signal_number != 0) throw StopRequested{signal_number};
}

void note_terminal_to_restore(int fd, const termios& settings) {
  NotedTerminal& terminal = noted_terminal();
  terminal.fd = fd;
  terminal.settings = settings;
  terminal.noted = true;
  if (!terminal.exit_hook_installed) {
    terminal.exit_hook_installed = std::atexit(restore_at_exit) == 0;
  }
}

void restore_noted_terminal() {
  NotedTerminal& terminal = noted_terminal();
  if (!terminal.noted) return;
  terminal.noted = false;
  // A process that has been put in the background would be stopped by
  // SIGTTOU when it changes the terminal; blocking the signal lets the
  // settings go back without that stop.
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  sigprocmask(SIG_BLOCK, &block, &previous);
  while (tcsetattr(terminal.fd, TCSANOW, &terminal.settings) != 0 &&
         errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void end_by_signal(int signal_number) {
  restore_noted_terminal();
  set_disposition(signal_number, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
  // Only a signal whose default action does not end the process gets here.
  _exit(128 + signal_number);
}

}  // namespace linksift
