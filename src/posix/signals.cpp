// The process's signal handling: the stop signals are noted for the run to
// see, and the terminal settings noted by the console are put back at any end,
// and before the process is stopped.

#include "posix/posix_layer.h"
#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace linksift {

namespace {

// Written by the handler, read by the run: the one global a handler needs.
// A lock-free atomic may be used in a handler, and whoever reads it needs no
// lock either; the first stop signal stays.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only use a lock-free atomic");

// Keeps `signal_number` unless a stop was noted before.
void note_first_stop(int signal_number) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
}

// The terminal to put back, and the key mode to take again after a stop. It
// is process state by nature: the handlers, the exit hook and end_by_signal,
// which know nothing of the console, must reach it. Normal code changes it
// only with the handled signals blocked, so a handler never sees it half
// written.
struct NotedTerminal {
  bool noted = false;
  bool key_mode_noted = false;
  bool exit_hook_installed = false;
  int fd = -1;
  termios settings{};
  termios key_settings{};
};

NotedTerminal g_terminal;

// The signals whose default action ends the process (SIGKILL and SIGSTOP
// cannot be caught), other than the stop signals SIGTERM and SIGHUP and the
// ignored ones: those that come from outside (the real-time signals too),
// and the faults of the program itself. A fault is left to the address
// sanitizer where it is built in, which reports it.
constexpr int kEndingSignals[] = {
    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kFaultSignals[] = {
    SIGABRT,
#if !defined(__SANITIZE_ADDRESS__)
    SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
#endif
};
// The signals whose default action stops the process.
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Every signal that has a handler here: each handler runs with all of them
// blocked, so that a signal that comes while another is handled waits for
// that one to be done, and the one that came first is seen first.
sigset_t g_handled;

bool in_foreground(int fd) { return ::tcgetpgrp(fd) == ::getpgrp(); }

// Async-signal-safe: tcsetattr, tcgetpgrp and getpgrp may be called from a
// handler.
void put_terminal_back_now() {
  if (!g_terminal.noted) return;
  while (::tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.settings) != 0 && errno == EINTR) {
  }
}

void set_disposition(int signal_number, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = g_handled;
  action.sa_flags = flags;
  sigaction(signal_number, &action, nullptr);
}

void unblock_and_raise(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
}

// A second stop signal changes nothing: the run ends by the first.
extern "C" void note_stop_signal(int signal_number) {
  const int saved_errno = errno;
  note_first_stop(signal_number);
  errno = saved_errno;
}

// The terminal first, then the signal's own default action.
extern "C" void end_by_this_signal(int signal_number) {
  put_terminal_back_now();
  set_disposition(signal_number, SIG_DFL);
  unblock_and_raise(signal_number);
}

// Once a stop signal has come, the run ends by it with its files complete:
// a signal from outside that would end the process otherwise changes
// nothing then.
extern "C" void end_unless_stopping(int signal_number) {
  if (g_stop_signal.load() != 0) return;
  end_by_this_signal(signal_number);
}

// Whoever had the terminal meanwhile (a shell) set it up its own way. Key
// mode is taken again only in the foreground: a change of the terminal from
// the background would stop the process.
void take_key_mode_now() {
  if (!g_terminal.key_mode_noted || !in_foreground(g_terminal.fd)) return;
  while (::tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.key_settings) != 0 && errno == EINTR) {
  }
}

extern "C" void take_key_mode_again(int) {
  const int saved_errno = errno;
  take_key_mode_now();
  errno = saved_errno;
}

// The terminal as it was, then the stop; on going on, the handler again.
// Key mode comes back by SIGCONT, and here as well: the system does not stop
// a process that no shell could continue (its process group is orphaned),
// and the run then simply goes on.
extern "C" void stop_by_this_signal(int signal_number) {
  const int saved_errno = errno;
  if (g_terminal.noted && in_foreground(g_terminal.fd)) put_terminal_back_now();
  set_disposition(signal_number, SIG_DFL);
  unblock_and_raise(signal_number);
  set_disposition(signal_number, stop_by_this_signal, SA_RESTART);
  take_key_mode_now();
  errno = saved_errno;
}

extern "C" void restore_at_exit() { restore_noted_terminal(); }

// Blocks every signal whose handler reads the noted terminal, for as long
// as the object lives.
class HandlersHeldOff {
 public:
  HandlersHeldOff() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous_);
  }
  ~HandlersHeldOff() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  HandlersHeldOff(const HandlersHeldOff&) = delete;
  HandlersHeldOff& operator=(const HandlersHeldOff&) = delete;

 private:
  sigset_t previous_;
};

bool ignored_by_caller(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A signal that whoever started the program ignores (nohup, trap '' HUP)
// stays ignored, as it does for every POSIX tool.
void catch_unless_ignored(int signal_number, void (*handler)(int), int flags = 0) {
  if (!ignored_by_caller(signal_number)) set_disposition(signal_number, handler, flags);
}

void note_handled_signals() {
  sigemptyset(&g_handled);
  for (int signal_number : {SIGTERM, SIGHUP, SIGCONT}) sigaddset(&g_handled, signal_number);
  for (int signal_number : kEndingSignals) sigaddset(&g_handled, signal_number);
  for (int signal_number : kFaultSignals) sigaddset(&g_handled, signal_number);
  for (int signal_number : kStoppingSignals) sigaddset(&g_handled, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    sigaddset(&g_handled, signal_number);
  }
}

}  // namespace

void install_signal_handlers() {
  note_handled_signals();
  set_disposition(SIGINT, SIG_IGN);
  set_disposition(SIGPIPE, SIG_IGN);
  // A write past a file-size limit then fails with EFBIG and is reported
  // like a full disk, instead of ending the process without a word.
  set_disposition(SIGXFSZ, SIG_IGN);
  // No SA_RESTART: a wait in poll or read must return EINTR so that the run
  // sees the stop at once.
  catch_unless_ignored(SIGTERM, note_stop_signal);
  catch_unless_ignored(SIGHUP, note_stop_signal);
  for (int signal_number : kEndingSignals) catch_unless_ignored(signal_number, end_unless_stopping);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    catch_unless_ignored(signal_number, end_unless_stopping);
  }
  for (int signal_number : kFaultSignals) catch_unless_ignored(signal_number, end_by_this_signal);
  for (int signal_number : kStoppingSignals) {
    catch_unless_ignored(signal_number, stop_by_this_signal, SA_RESTART);
  }
  catch_unless_ignored(SIGCONT, take_key_mode_again, SA_RESTART);
}

int pending_stop_signal() { return g_stop_signal.load(); }

void note_stop_request(int signal_number) { note_first_stop(signal_number); }

void throw_if_stop_requested() {
  const int signal_number = g_stop_signal.load();
  if (signal_number != 0) throw StopRequested{signal_number};
}

void note_terminal_to_restore(int fd, const termios& settings) {
  HandlersHeldOff held;
  g_terminal.fd = fd;
  g_terminal.settings = settings;
  g_terminal.noted = true;
  if (!g_terminal.exit_hook_installed) {
    g_terminal.exit_hook_installed = std::atexit(restore_at_exit) == 0;
  }
}

void note_key_mode(const termios& key_settings) {
  HandlersHeldOff held;
  g_terminal.key_settings = key_settings;
  g_terminal.key_mode_noted = true;
}

bool terminal_in_foreground(int fd) { return in_foreground(fd); }

void restore_noted_terminal() {
  // A process that has been put in the background would be stopped by
  // SIGTTOU when it changes the terminal; with every signal held off, the
  // settings go back without that stop.
  HandlersHeldOff held;
  if (!g_terminal.noted) return;
  g_terminal.noted = false;
  g_terminal.key_mode_noted = false;
  while (tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.settings) != 0 && errno == EINTR) {
  }
}

void end_by_signal(int signal_number) {
  restore_noted_terminal();
  set_disposition(signal_number, SIG_DFL);
  unblock_and_raise(signal_number);
  // Only a signal whose default action does not end the process gets here.
  _exit(128 + signal_number);
}

}  // namespace linksift
