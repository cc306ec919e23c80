// A program run under a pseudo-terminal of its own, for tests: keys typed to
// it, its screen read back, the terminal's settings inspected, its end seen.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process_support.h"

namespace linksift {

// What to start and where.
struct PtyCommand {
  // argv[0] is the path of the program (no search in PATH); the rest are its
  // arguments. Unused when a function is run instead of a program.
  std::vector<std::string> argv;
  // The child's working directory; empty keeps the current one.
  std::string working_dir;
  // "NAME=VALUE" entries added to the environment, after `unset_env`.
  std::vector<std::string> set_env;
  // Names removed from the environment.
  std::vector<std::string> unset_env;
  // Standard error on a pipe of its own (read into error_output()) instead
  // of on the terminal.
  bool separate_stderr = false;
};

// A child process in a new session whose controlling terminal, standard
// input, standard output and (unless separated) standard error are the slave
// side of a new pseudo-terminal of 80 x 25. The terminal starts with the
// system's default settings, so output processing turns each LF the child
// writes into CR LF, and the terminal echoes keys until the child turns echo
// off. The slave side stays open here as well, so the terminal and its
// settings outlive the child.
class PtyProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

  // Starts the program of `command`. Raises std::runtime_error when it
  // cannot be started, a failed exec included.
  explicit PtyProcess(const PtyCommand& command);
  // Runs `body` in a forked copy of this process instead of a program; its
  // result is the exit status (an escaping exception gives 125). The body
  // must not return into the test framework's code: the child ends with
  // _exit when the body returns.
  PtyProcess(const PtyCommand& command, const std::function<int()>& body);
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  // Kills a child that still runs (SIGKILL) and reaps it.
  ~PtyProcess();

  pid_t pid() const { return child_.pid(); }

  // Types `keys` on the terminal. Raises std::runtime_error when the
  // terminal takes no more input for a long time.
  void send(std::string_view keys);
  // Sends `signal_number` to the child, if it still runs.
  void send_signal(int signal_number);
  // Closes the terminal's master side, as closing a terminal window does:
  // the system hangs the terminal up. Nothing more is read from the screen
  // or typed.
  void hang_up();

  // Reads the screen until everything read so far contains `text`. False
  // when the time runs out or the child ends without showing it.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads the screen until the child has ended and its last output is in.
  // False when the time runs out first.
  bool wait_for_exit(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Everything the child has shown so far, as the terminal delivered it.
  const std::string& output() const { return output_; }
  // Standard error so far, when it was separated.
  const std::string& error_output() const { return error_output_; }

  // The terminal's settings now, and as they were before the child started.
  termios terminal_settings() const;
  const termios& initial_settings() const { return initial_settings_; }

  bool running() const { return child_.running(); }
  // True when the child ended by exiting; exit_code() is then its status.
  bool exited() const;
  int exit_code() const;
  // The signal that ended the child, or 0.
  int end_signal() const;
  // "running", "exit N" or "signal N", for failure messages.
  std::string describe_end() const;

 private:
  void start(const PtyCommand& command, const std::function<int()>* body);
  // Reads what the child shows, waiting up to `timeout_ms` for the first
  // bytes, and notes the child's end.
  void pump(int timeout_ms);
  void close_fds();

  Child child_;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  int error_fd_ = -1;  // the read side of the separated standard error
  termios initial_settings_{};
  std::string output_;
  std::string error_output_;
};

// True when two terminal settings agree in their flags, control characters
// and speeds.
bool same_terminal_settings(const termios& a, const termios& b);

// The flags and control characters of `t`, for failure messages.
std::string describe_terminal_settings(const termios& t);

}  // namespace linksift
