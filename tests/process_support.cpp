// Scratch directories and program runs for the whole-program tests.

#include "process_support.h"

#include <fcntl.h>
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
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

// The part of a program's start that runs in the forked child: only calls
// that are safe after a fork, and _exit(126) when the setup fails.
[[noreturn]] void exec_child(char* const* argv, const ProgramOptions& options, int in_fd,
                             int out_fd, int err_fd) {
  if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) _exit(126);
  if (in_fd >= 0) {
    if (::dup2(in_fd, 0) < 0) _exit(126);
  } else {
    ::close(0);
  }
  if (out_fd >= 0) {
    if (::dup2(out_fd, 1) < 0) _exit(126);
  } else {
    ::close(1);
  }
  if (::dup2(err_fd, 2) < 0) _exit(126);
  // Nothing of the test process reaches the program but 0, 1 and 2.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  }
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : options.ignored_signals) ::signal(s, SIG_IGN);
  for (const auto& [resource, value] : options.limits) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) _exit(126);
    limit.rlim_cur = static_cast<rlim_t>(value);
    if (::setrlimit(resource, &limit) != 0) _exit(126);
  }
  if (options.drop_capabilities && !drop_all_capabilities()) _exit(126);
  ::execv(argv[0], argv);
  _exit(127);
}

// Opens what `options` gives as standard output: the file, or a pipe whose
// read end is already closed. -1 for a closed standard output, and when
// `options` names none (then `*caller_chooses` becomes true).
int open_output(const ProgramOptions& options, bool* caller_chooses) {
  *caller_chooses = false;
  if (options.close_stdout) return -1;
  if (options.stdout_broken_pipe) {
    int broken[2];
    must(::pipe2(broken, O_CLOEXEC) == 0, "pipe");
    ::close(broken[0]);
    return broken[1];
  }
  if (!options.output_file.empty()) {
    const int fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0644);
    must(fd >= 0, options.output_file.c_str());
    return fd;
  }
  *caller_chooses = true;
  return -1;
}

void note_end(int status, const rusage& usage, ProgramRun& run) {
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.max_resident_kb = usage.ru_maxrss;
}

}  // namespace

bool wait_until_sleeping_in(pid_t pid, const std::vector<long>& syscall_numbers,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string proc = "/proc/" + std::to_string(pid);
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
      std::istringstream fields(read_file(proc + "/syscall"));
      std::string first;
      if (fields >> first && first != "running" && first != "-1") {
        const long number = std::strtol(first.c_str(), nullptr, 10);
        for (long wanted : syscall_numbers) {
          if (number == wanted) return true;
        }
      }
    }
    ::usleep(1000);
  }
  return false;
}

bool capabilities_can_be_dropped() {
  TempDir dir;
  const std::string probe = dir.file("read-only");
  write_file(probe, "x");
  must(::chmod(probe.c_str(), 0444) == 0, "chmod");
  const pid_t pid = ::fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    if (!drop_all_capabilities()) _exit(2);
    const int fd = ::open(probe.c_str(), O_WRONLY);
    _exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  // A program that ends before it has read its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<char*> args = c_strings(argv);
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

  const pid_t pid = ::fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    exec_child(args.data(), options, options.close_stdin ? -1 : in_fd_for_child, out_fd_for_child,
               err_pipe[1]);
  }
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
      ::kill(pid, SIGKILL);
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
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  note_end(status, usage, run);
  return run;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                               const ProgramOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<char*> args = c_strings(argv);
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

  pid_ = ::fork();
  must(pid_ >= 0, "fork");
  if (pid_ == 0) exec_child(args.data(), options, in_pipe[0], out_fd, err_fd);
  running_ = true;
  ::close(in_pipe[0]);
  if (out_fd >= 0) ::close(out_fd);
  ::close(err_fd);
  input_fd_ = in_pipe[1];
}

RunningProgram::~RunningProgram() {
  close_input();
  if (running_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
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
          pid_, syscall_numbers,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
    ::usleep(1000);
  }
}

void RunningProgram::send_signal(int signal_number) {
  if (running_) ::kill(pid_, signal_number);
}

ProgramRun RunningProgram::finish(std::chrono::milliseconds timeout) {
  ProgramRun run;
  if (running_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    rusage usage{};
    for (;;) {
      const pid_t ended = ::wait4(pid_, &status, WNOHANG, &usage);
      if (ended == pid_) break;
      must(ended >= 0 || errno == EINTR, "wait4");
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        break;
      }
      ::usleep(1000);
    }
    running_ = false;
    note_end(status, usage, run);
  }
  run.out = read_file(io_.file("stdout"));
  run.err = read_file(io_.file("stderr"));
  return run;
}

std::string linksift_binary() { return LINKSIFT_BINARY; }

std::string source_path(const std::string& relative) {
  return std::string(LINKSIFT_SOURCE_DIR) + "/" + relative;
}

}  // namespace linksift
