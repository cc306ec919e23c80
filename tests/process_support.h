// The real binary as a program, for tests: a scratch directory, a run with
// chosen standard input, and what it wrote and how it ended; and the start
// and end of every child process the tests make.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linksift {

// Whether this tree is built with a sanitizer that reserves a large address
// space of its own: the address sanitizer (which the undefined-behaviour one
// always comes with here) or the thread sanitizer. Either needs more than a
// limit of a few megabytes allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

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

// How a child of this process starts, the one start that run_program,
// RunningProgram and PtyProcess share. The child begins with every signal at
// its default action and none blocked; a program sees no descriptor beyond
// 0, 1 and 2.
struct ChildSetup {
  static constexpr int kClosed = -1;    // the child has no such descriptor
  static constexpr int kTerminal = -2;  // the terminal of `terminal`
  // Standard input, output and error: a descriptor of this process, kClosed
  // or kTerminal.
  int stdio[3] = {kClosed, kClosed, kClosed};
  // When not empty: the child starts a new session with this terminal
  // device as its controlling terminal.
  std::string terminal;
  // The child's working directory; empty keeps the current one.
  std::string working_dir;
  // The child's whole environment as "NAME=VALUE" entries; none keeps this
  // process's.
  std::optional<std::vector<std::string>> environment;
  // Each of these is ignored (an ignored signal stays ignored across exec).
  std::vector<int> ignored_signals;
  // A program of this machine that starts the one given in its place, as
  // these words before that program's command (e.g. {"/usr/bin/nohup"}).
  std::vector<std::string> launcher;
  // Soft resource limits, set last before the program or function runs.
  std::vector<std::pair<int, unsigned long>> limits;
  // The user and group the child runs as, with no other group, when set.
  // REQUIRES: this process runs as root.
  std::optional<std::pair<uid_t, gid_t>> user;
  // No capability at all. REQUIRES: capabilities_can_be_dropped().
  bool drop_capabilities = false;
};

// A started child and its end.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  // Starts the program `argv` (argv[0] a path, no search in PATH), through
  // the launcher of `setup` when it has one. Raises
  // std::runtime_error when the child cannot be set up or the program cannot
  // start; that child is reaped.
  void start(const std::vector<std::string>& argv, const ChildSetup& setup);
  // Runs `body` in a forked copy of this process instead; its result is the
  // exit status (an escaping exception gives 125). The copy keeps this
  // process's descriptors, less those a program would lose at its start. The
  // body must not return into the test framework's code: the child ends with
  // _exit when the body returns.
  void start(const std::function<int()>& body, const ChildSetup& setup);

  pid_t pid() const { return pid_; }
  bool running() const { return running_; }
  void send_signal(int signal_number);
  // Notes the end of a child that has ended, waiting for it with `wait`.
  // True when the child no longer runs.
  bool reap(bool wait);
  // Waits up to `timeout` for the end, then kills (SIGKILL) and reaps it.
  void finish(std::chrono::milliseconds timeout);
  // Kills (SIGKILL) and reaps a child that still runs.
  void kill();

  // The exit status, or -1 while it runs or when a signal ended it.
  int exit_code() const;
  // The signal that ended the child, or 0.
  int end_signal() const;
  // The largest resident size the child reached, in kilobytes.
  long max_resident_kb() const { return usage_.ru_maxrss; }

 private:
  void start(const std::vector<std::string>& argv, const std::function<int()>* body,
             const ChildSetup& setup);

  pid_t pid_ = -1;
  bool running_ = false;
  int status_ = 0;
  rusage usage_{};
};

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
  // Standard output to this file instead of a pipe (e.g. "/dev/full"),
  // opened as `output_open` says.
  std::string output_file;
  enum class Open {
    emptied,     // created or emptied, as `>` does
    appended,    // created or written at its end, as `>>` does
    read_write,  // written from its start, nothing emptied, as `1<>` does
  };
  Open output_open = Open::emptied;
  bool close_stdout = false;
  // Standard input closed instead (overrides `input` and `input_file`).
  bool close_stdin = false;
  // Or standard output a pipe whose read end is closed before the start.
  bool stdout_broken_pipe = false;

  // The program starts with every signal at its default action, none
  // blocked, and no descriptor open beyond 0, 1 and 2; then each of these
  // is ignored (an ignored signal stays ignored across exec), e.g. SIGXFSZ.
  std::vector<int> ignored_signals;
  // A program of this machine that starts the tool in its place, such as
  // {"/usr/bin/nohup"}: its words come before the tool's command.
  std::vector<std::string> launcher;
  // Soft resource limits set just before the start, e.g. {RLIMIT_NOFILE, 5}.
  std::vector<std::pair<int, unsigned long>> limits;
  // The user and group the program runs as, when set. REQUIRES: the tests
  // run as root.
  std::optional<std::pair<uid_t, gid_t>> user;
  // The program runs without any capability, so that file permissions bind
  // even when the tests run as root. REQUIRES: capabilities_can_be_dropped().
  bool drop_capabilities = false;
};

// True when a child of this process can give up its capabilities, so that a
// read-only file refuses it even when the tests run as root.
bool capabilities_can_be_dropped();

// The command that starts the program `argv` (argv[0] a path): `argv`
// itself, or, in a build whose tests run under an emulator, the emulator
// with `argv` after it. Every program the tests start is the tool.
std::vector<std::string> emulated(const std::vector<std::string>& argv);
// True when the tests, and the programs they start, run under an emulator.
bool under_emulator();

// Runs the program `argv` (argv[0] a path) to its end.
ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options);

// The system calls in which the program sleeps while it waits for a key
// that does not come, and for the capture's next bytes or for room on the
// screen (poll exists only on some architectures; ppoll on all).
std::vector<long> poll_calls();

// Waits until process `pid` sleeps in one of the system calls
// `syscall_numbers` (e.g. SYS_poll, SYS_read). False when `timeout` passes
// first or the process ends. Under an emulator, whose calls the host numbers,
// it waits until the process has slept in one call for 100 ms.
bool wait_until_sleeping_in(pid_t pid, const std::vector<long>& syscall_numbers,
                            std::chrono::milliseconds timeout);

// Waits until process `pid` sleeps in the kernel function `kernel_function`
// as /proc/PID/wchan names it, e.g. "wait_for_partner" while it opens a
// named pipe that nobody has opened from the other side. Unlike
// wait_until_sleeping_in it tells the same under an emulator. False when
// `timeout` passes first or the process ends.
bool wait_until_waiting_at(pid_t pid, const std::string& kernel_function,
                           std::chrono::milliseconds timeout);

// The bytes process `pid` has taken through read calls so far, from any
// file (the "rchar" of /proc/PID/io); 0 when that cannot be read.
unsigned long long bytes_read_by(pid_t pid);

// Waits until process `pid` has taken at least `bytes` through read calls.
// False when `timeout` passes first or the process ends.
bool wait_until_read(pid_t pid, unsigned long long bytes, std::chrono::milliseconds timeout);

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

  pid_t pid() const { return child_.pid(); }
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
  Child child_;
  int input_fd_ = -1;
};

// The path of the linksift binary under test.
std::string linksift_binary();
// The binary under test run in `dir` with the options and names `args`,
// with keys that never end (standard input from /dev/zero).
ProgramRun run_with_endless_keys(const TempDir& dir, std::vector<std::string> args);
// A file of the source tree, by its path relative to the top.
std::string source_path(const std::string& relative);

}  // namespace linksift
