// Scratch directories, the start and end of a child process, and program
// runs for the whole-program tests.

#include "process_support.h"

#include "test_emulator.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace linksift {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/linksift-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

namespace {

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Gives up every capability of this process and of what it runs: the
// bounding set bounds what a program run by root gets, and the process's
// own sets bind at once. Returns false when the system refuses.
bool drop_all_capabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return false;
  }
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;  // past the last capability this system has
      return false;
    }
  }
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

constexpr unsigned kCloseRangeCloexec = 4;  // CLOSE_RANGE_CLOEXEC
constexpr int kDescriptorsLooked = 1024;    // how far a loop over descriptors looks

// The forked child's side of a start: only system calls until the body or
// the program runs. A failed step sends its errno through `report` (closed
// by a good start) and ends the child.
[[noreturn]] void child_side(char* const* argv, char* const* envp,
                             const std::function<int()>* body, const ChildSetup& setup,
                             int report) {
  auto fail = [report] {
    const int error = errno;
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
  };
  int tty = -1;
  if (!setup.terminal.empty()) {
    if (::setsid() < 0) fail();
    tty = ::open(setup.terminal.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) fail();
  }
  for (int i = 0; i < 3; ++i) {
    const int fd = setup.stdio[i] == ChildSetup::kTerminal ? tty : setup.stdio[i];
    if (fd < 0) {
      ::close(i);
    } else if (fd == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) fail();
    } else if (::dup2(fd, i) < 0) {
      fail();
    }
  }
  if (tty > 2) ::close(tty);
  if (!setup.working_dir.empty() && ::chdir(setup.working_dir.c_str()) != 0) fail();
  if (body == nullptr) {
    // Nothing of the test process reaches the program but 0, 1 and 2; the
    // report goes at the exec like the rest.
    if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0) {
      for (int fd = 3; fd < kDescriptorsLooked; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // Ignored signals and the signal mask survive exec: start from the
  // defaults, whatever this process had set up.
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : setup.ignored_signals) ::signal(s, SIG_IGN);
  for (const auto& [resource, value] : setup.limits) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) fail();
    limit.rlim_cur = static_cast<rlim_t>(value);
    if (::setrlimit(resource, &limit) != 0) fail();
  }
  if (setup.user) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(setup.user->second) != 0 ||
        ::setuid(setup.user->first) != 0) {
      fail();
    }
  }
  if (setup.drop_capabilities && !drop_all_capabilities()) fail();
  if (body != nullptr) {
    // What a program would lose at its start goes, the report with it.
    for (int fd = 3; fd < kDescriptorsLooked; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC)) ::close(fd);
    }
    if (envp != nullptr) environ = const_cast<char**>(envp);
    int status = 125;
    try {
      status = (*body)();
    } catch (...) {
    }
    _exit(status);
  }
  if (envp != nullptr) {
    ::execve(argv[0], argv, envp);
  } else {
    ::execv(argv[0], argv);
  }
  fail();
  _exit(127);
}

// Opens what `options` gives as standard output: the file, or a pipe whose
// read end is already closed. kClosed for a closed standard output, and when
// `options` names none (then `*caller_chooses` becomes true).
int open_output(const ProgramOptions& options, bool* caller_chooses) {
  *caller_chooses = false;
  if (options.close_stdout) return ChildSetup::kClosed;
  if (options.stdout_broken_pipe) {
    int broken[2];
    must(::pipe2(broken, O_CLOEXEC) == 0, "pipe");
    ::close(broken[0]);
    return broken[1];
  }
  if (!options.output_file.empty()) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (options.output_open == ProgramOptions::Open::appended) flags = O_WRONLY | O_CREAT | O_APPEND;
    if (options.output_open == ProgramOptions::Open::read_write) flags = O_RDWR | O_CREAT;
    const int fd = ::open(options.output_file.c_str(), flags | O_CLOEXEC, 0644);
    must(fd >= 0, options.output_file.c_str());
    return fd;
  }
  *caller_chooses = true;
  return ChildSetup::kClosed;
}

// The start of a program of the whole-program tests, with these descriptors
// as 0, 1 and 2.
ChildSetup program_setup(const ProgramOptions& options, int in_fd, int out_fd, int err_fd) {
  ChildSetup setup;
  setup.stdio[0] = in_fd;
  setup.stdio[1] = out_fd;
  setup.stdio[2] = err_fd;
  setup.working_dir = options.working_dir;
  setup.ignored_signals = options.ignored_signals;
  setup.launcher = options.launcher;
  setup.limits = options.limits;
  setup.user = options.user;
  setup.drop_capabilities = options.drop_capabilities;
  return setup;
}

void note_end(const Child& child, ProgramRun& run) {
  run.exit_code = child.exit_code();
  run.signal = child.end_signal();
  run.max_resident_kb = child.max_resident_kb();
}

}  // namespace

void Child::start(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> command = setup.launcher;
  const std::vector<std::string> program = emulated(argv);
  command.insert(command.end(), program.begin(), program.end());
  start(command, nullptr, setup);
}

void Child::start(const std::function<int()>& body, const ChildSetup& setup) {
  start({}, &body, setup);
}

void Child::start(const std::vector<std::string>& argv, const std::function<int()>* body,
                  const ChildSetup& setup) {
  if (running_) throw std::runtime_error("the child has started already");
  // Everything the child needs is made before the fork, so that the child
  // only makes system calls until it runs the body or the program.
  const std::vector<char*> args = c_strings(argv);
  std::vector<char*> env;
  if (setup.environment) env = c_strings(*setup.environment);
  int report[2];
  must(::pipe2(report, O_CLOEXEC) == 0, "pipe");
  pid_ = ::fork();
  if (pid_ < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = error;
    must(false, "fork");
  }
  if (pid_ == 0) {
    child_side(args.data(), setup.environment ? env.data() : nullptr, body, setup, report[1]);
  }
  running_ = true;
  status_ = 0;
  usage_ = {};
  ::close(report[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    reap(true);
    throw std::runtime_error("cannot start " + (argv.empty() ? std::string("the child") : argv[0]) +
                             ": " + std::strerror(child_error));
  }
}

void Child::send_signal(int signal_number) {
  if (running_) ::kill(pid_, signal_number);
}

bool Child::reap(bool wait) {
  if (!running_) return true;
  int status = 0;
  rusage usage{};
  pid_t r;
  do {
    r = ::wait4(pid_, &status, wait ? 0 : WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    running_ = false;
    status_ = status;
    usage_ = usage;
  }
  return !running_;
}

void Child::finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill();
      return;
    }
    ::usleep(1000);
  }
}

void Child::kill() {
  if (!running_) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

int Child::exit_code() const { return !running_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int Child::end_signal() const { return !running_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::vector<long> poll_calls() {
  return {
#ifdef SYS_poll
      SYS_poll,
#endif
      SYS_ppoll};
}

bool wait_until_sleeping_in(pid_t pid, const std::vector<long>& syscall_numbers,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string proc = "/proc/" + std::to_string(pid);
  const bool emulated_run = under_emulator();
  constexpr std::chrono::milliseconds kSettle(100);
  std::string settled_call;
  std::chrono::steady_clock::time_point settled_from;
  while (std::chrono::steady_clock::now() < deadline) {
    // The state follows the command name, which ends with the last ")".
    const std::string stat = read_file(proc + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    if (state == 'Z' || state == 'X') return false;
    if (state == 'S') {
      // The first field is the number of the call the process sleeps in;
      // "running" or -1 when it is in none.
      const std::string call = read_file(proc + "/syscall");
      std::istringstream fields(call);
      std::string first;
      if (fields >> first && first != "running" && first != "-1") {
        if (emulated_run) {
          // The emulator makes the program's calls as calls of the host,
          // numbered as the host numbers them: any call counts once the
          // process has slept in the same one, with the same arguments,
          // for 100 ms.
          if (call == settled_call && std::chrono::steady_clock::now() >= settled_from + kSettle) {
            return true;
          }
          if (call != settled_call) {
            settled_call = call;
            settled_from = std::chrono::steady_clock::now();
          }
        } else {
          const long number = std::strtol(first.c_str(), nullptr, 10);
          for (long wanted : syscall_numbers) {
            if (number == wanted) return true;
          }
        }
      } else {
        settled_call.clear();
      }
    } else {
      settled_call.clear();
    }
    ::usleep(1000);
  }
  return false;
}

namespace {

// True while process `pid` has not ended (a zombie has ended).
bool still_running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  const char state = stat[name_end + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

bool wait_until_waiting_at(pid_t pid, const std::string& kernel_function,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(wchan) == kernel_function) return true;
    if (!still_running(pid)) return false;
    ::usleep(1000);
  }
  return false;
}

unsigned long long bytes_read_by(pid_t pid) {
  std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io"));
  std::string field;
  unsigned long long value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  return 0;
}

bool wait_until_read(pid_t pid, unsigned long long bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (bytes_read_by(pid) >= bytes) return true;
    if (!still_running(pid)) return false;
    ::usleep(1000);
  }
  return false;
}

bool capabilities_can_be_dropped() {
  TempDir dir;
  const std::string probe = dir.file("read-only");
  write_file(probe, "x");
  must(::chmod(probe.c_str(), 0444) == 0, "chmod");
  ChildSetup setup;
  setup.drop_capabilities = true;
  Child child;
  try {
    child.start(
        [&probe] {
          const int fd = ::open(probe.c_str(), O_WRONLY);
          return fd < 0 && errno == EACCES ? 0 : 1;
        },
        setup);
  } catch (const std::runtime_error&) {
    return false;  // the system refuses to drop them
  }
  child.reap(true);
  return child.exit_code() == 0;
}

ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  // A program that ends before it has read its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  must(::pipe2(in_pipe, O_CLOEXEC) == 0 && ::pipe2(out_pipe, O_CLOEXEC) == 0 &&
           ::pipe2(err_pipe, O_CLOEXEC) == 0,
       "pipe");
  int in_fd_for_child = in_pipe[0];
  if (!options.input_file.empty()) {
    in_fd_for_child = ::open(options.input_file.c_str(), O_RDONLY | O_CLOEXEC);
    must(in_fd_for_child >= 0, options.input_file.c_str());
  }
  bool stdout_to_pipe = false;
  int out_fd_for_child = open_output(options, &stdout_to_pipe);
  if (stdout_to_pipe) out_fd_for_child = out_pipe[1];

  Child child;
  child.start(argv, program_setup(options, options.close_stdin ? ChildSetup::kClosed : in_fd_for_child,
                                  out_fd_for_child, err_pipe[1]));
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_fd_for_child != in_pipe[0]) ::close(in_fd_for_child);
  if (!stdout_to_pipe && out_fd_for_child >= 0) ::close(out_fd_for_child);

  // Feed the input and collect both outputs without blocking on either.
  ProgramRun run;
  std::size_t fed = 0;
  int in_fd = in_pipe[1];
  if (!options.input_file.empty() || options.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int open_outputs = 2;
  struct pollfd fds[3];
  while (open_outputs > 0) {
    int n = 0;
    fds[n++] = {out_pipe[0], POLLIN, 0};
    fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), 60000) <= 0) {
      child.kill();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(in_fd, options.input.data() + fed, options.input.size() - fed);
      if (put > 0) fed += static_cast<std::size_t>(put);
      if (put < 0 || fed == options.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    if (fd >= 0) ::close(fd);
  }
  child.reap(true);
  note_end(child, run);
  return run;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                               const ProgramOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  must(::pipe2(in_pipe, O_CLOEXEC) == 0, "pipe");
  bool stdout_to_file = false;
  int out_fd = open_output(options, &stdout_to_file);
  if (stdout_to_file) {
    out_fd = ::open(io_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    must(out_fd >= 0, "stdout file");
  }
  const int err_fd =
      ::open(io_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  must(err_fd >= 0, "stderr file");

  child_.start(argv, program_setup(options, in_pipe[0], out_fd, err_fd));
  ::close(in_pipe[0]);
  if (out_fd >= 0) ::close(out_fd);
  ::close(err_fd);
  input_fd_ = in_pipe[1];
}

RunningProgram::~RunningProgram() {
  close_input();
  child_.kill();
}

bool RunningProgram::feed(std::string_view bytes) {
  while (!bytes.empty() && input_fd_ >= 0) {
    const ssize_t n = ::write(input_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return bytes.empty();
}

void RunningProgram::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

bool RunningProgram::wait_until_blocked_in(const std::vector<long>& syscall_numbers,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int waiting_bytes = 0;
    if (input_fd_ >= 0 && ::ioctl(input_fd_, FIONREAD, &waiting_bytes) != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (waiting_bytes == 0) {
      // The bytes are taken; a program that then sleeps in the call has
      // done what they asked for.
      return wait_until_sleeping_in(
          child_.pid(), syscall_numbers,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    ::usleep(1000);
  }
}

void RunningProgram::send_signal(int signal_number) { child_.send_signal(signal_number); }

ProgramRun RunningProgram::finish(std::chrono::milliseconds timeout) {
  ProgramRun run;
  if (child_.running()) {
    child_.finish(timeout);
    note_end(child_, run);
  }
  run.out = read_file(io_.file("stdout"));
  run.err = read_file(io_.file("stderr"));
  return run;
}

std::vector<std::string> emulated(const std::vector<std::string>& argv) {
  std::vector<std::string> command = test_emulator();
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

bool under_emulator() { return !test_emulator().empty(); }

// LINKSIFT_TEST_BINARY, when set, names another build to test, for example
// one from before a fix, to see a test fail there.
std::string linksift_binary() {
  const char* other = std::getenv("LINKSIFT_TEST_BINARY");
  return other != nullptr && *other != '\0' ? other : LINKSIFT_BINARY;
}

ProgramRun run_with_endless_keys(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), linksift_binary());
  ProgramOptions options;
  options.working_dir = dir.path();
  options.input_file = "/dev/zero";
  return run_program(args, options);
}

std::string source_path(const std::string& relative) {
  return std::string(LINKSIFT_SOURCE_DIR) + "/" + relative;
}

}  // namespace linksift
