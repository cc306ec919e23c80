// The real binary as a program, for tests: a scratch directory, a run with
// chosen standard input, and what it wrote and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linksift {

// A new directory under the system's temporary directory, removed with all
// its content when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// What a program run gave.
struct ProgramRun {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, or 0
  // The largest resident size the program reached, in kilobytes. The copy
  // of the test process that the program was started from counts as well
  // (the system keeps the larger of the two).
  long max_resident_kb = 0;
};

struct ProgramOptions {
  std::string working_dir;
  // Standard input: these bytes through a pipe, then its end.
  std::string input;
  // Or, when not empty, this file opened for reading (e.g. "/dev/zero").
  std::string input_file;
  // Standard output to this file instead of a pipe (e.g. "/dev/full").
  std::string output_file;
  bool close_stdout = false;
  // Standard input closed instead (overrides `input` and `input_file`).
  bool close_stdin = false;
  // Or standard output a pipe whose read end is closed before the start.
  bool stdout_broken_pipe = false;

  // The program starts with every signal at its default action, none
  // blocked, and no descriptor open beyond 0, 1 and 2; then each of these
  // is ignored (an ignored signal stays ignored across exec), e.g. SIGXFSZ.
  std::vector<int> ignored_signals;
  // Soft resource limits set just before the start, e.g. {RLIMIT_NOFILE, 5}.
  std::vector<std::pair<int, unsigned long>> limits;
  // The program runs without any capability, so that file permissions bind
  // even when the tests run as root. REQUIRES: capabilities_can_be_dropped().
  bool drop_capabilities = false;
};

// True when a child of this process can give up its capabilities, so that a
// read-only file refuses it even when the tests run as root.
bool capabilities_can_be_dropped();

// Runs the program `argv` (argv[0] a path) to its end.
ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options);

// Waits until process `pid` sleeps in one of the system calls
// `syscall_numbers` (e.g. SYS_poll, SYS_read). False when `timeout` passes
// first or the process ends.
bool wait_until_sleeping_in(pid_t pid, const std::vector<long>& syscall_numbers,
                            std::chrono::milliseconds timeout);

// A program started with standard input on a pipe that the test writes as
// it goes. Standard output goes to `output_file` when one is given, else,
// like standard error, to a scratch file read at the end.
class RunningProgram {
 public:
  // Starts `argv` (argv[0] a path). `input` and `input_file` of `options`
  // are not used. Raises std::runtime_error when it cannot start.
  RunningProgram(const std::vector<std::string>& argv, const ProgramOptions& options);
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Kills (SIGKILL) and reaps a program that still runs.
  ~RunningProgram();

  pid_t pid() const { return pid_; }
  // Writes all of `bytes` to standard input; false when the program no
  // longer reads it.
  bool feed(std::string_view bytes);
  void close_input();
  // Waits until the program has taken every byte fed so far and sleeps in
  // one of the system calls `syscall_numbers` (e.g. SYS_poll): it has then
  // done all the work those bytes asked for. False when `timeout` passes
  // first or the program ends.
  bool wait_until_blocked_in(const std::vector<long>& syscall_numbers,
                             std::chrono::milliseconds timeout);
  void send_signal(int signal_number);
  // Waits for the end, standard input left as it is; kills the program
  // (SIGKILL) when it has not ended within `timeout`.
  ProgramRun finish(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

 private:
  TempDir io_;
  pid_t pid_ = -1;
  int input_fd_ = -1;
  bool running_ = false;
};

// The path of the linksift binary under test.
std::string linksift_binary();
// A file of the source tree, by its path relative to the top.
std::string source_path(const std::string& relative);

}  // namespace linksift
