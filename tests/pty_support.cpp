// The pseudo-terminal test helper: a child in its own session on a new
// terminal, and the loop that reads its screen until it shows text or ends.

#include "pty_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace linksift {

namespace {

constexpr int kSliceMs = 10;  // how often a waiting loop looks for the end
constexpr std::chrono::milliseconds kSendTimeout{10000};

[[noreturn]] void fail_setup(const std::string& what, int error) {
  throw std::runtime_error("pseudo-terminal: " + what + ": " +
                           std::strerror(error));
}

std::string variable_name(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// The child's environment: this process's, less the removed and replaced
// names, plus the added entries.
std::vector<std::string> child_environment(const PtyCommand& command) {
  std::vector<std::string> removed = command.unset_env;
  for (const std::string& entry : command.set_env) {
    removed.push_back(variable_name(entry));
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (std::find(removed.begin(), removed.end(), variable_name(entry)) ==
        removed.end()) {
      env.push_back(entry);
    }
  }
  env.insert(env.end(), command.set_env.begin(), command.set_env.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Appends whatever `fd` holds now. Returns false once it has ended.
bool drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

PtyProcess::PtyProcess(const PtyCommand& command) { start(command, nullptr); }

PtyProcess::PtyProcess(const PtyCommand& command,
                       const std::function<int()>& body) {
  start(command, &body);
}

PtyProcess::~PtyProcess() {
  if (running_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_fds();
}

void PtyProcess::close_fds() {
  for (int* fd : {&master_fd_, &slave_fd_, &error_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void PtyProcess::start(const PtyCommand& command,
                       const std::function<int()>* body) {
  if (body == nullptr && command.argv.empty()) {
    throw std::runtime_error("pseudo-terminal: no program to start");
  }
  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0) fail_setup("posix_openpt", errno);
  if (::grantpt(master_fd_) != 0) fail_setup("grantpt", errno);
  if (::unlockpt(master_fd_) != 0) fail_setup("unlockpt", errno);
  char slave_name[128];
  if (::ptsname_r(master_fd_, slave_name, sizeof slave_name) != 0) {
    fail_setup("ptsname", errno);
  }
  // Held open here so that the terminal outlives the child: its settings
  // can be read after the end, and reading the screen never meets EIO.
  slave_fd_ = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0) fail_setup(slave_name, errno);
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ::ioctl(slave_fd_, TIOCSWINSZ, &size);
  if (::tcgetattr(slave_fd_, &initial_settings_) != 0) {
    fail_setup("tcgetattr", errno);
  }

  // Everything the child needs is made before the fork, so that the child
  // only makes system calls until it runs the body or the program.
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp = c_strings(env);
  std::vector<std::string> args = command.argv;
  std::vector<char*> argv = c_strings(args);

  int report[2];  // the child's setup error, if any; closed by a good start
  if (::pipe2(report, O_CLOEXEC) != 0) fail_setup("pipe", errno);
  int error_pipe[2] = {-1, -1};
  if (command.separate_stderr && ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    fail_setup("pipe", error);
  }

  pid_ = ::fork();
  if (pid_ < 0) {
    const int error = errno;
    for (int fd : {report[0], report[1], error_pipe[0], error_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    fail_setup("fork", error);
  }
  if (pid_ == 0) {
    auto fail = [&](int error) {
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    ::setsid();
    const int tty = ::open(slave_name, O_RDWR);
    if (tty < 0) fail(errno);
    if (::ioctl(tty, TIOCSCTTY, 0) != 0) fail(errno);
    ::dup2(tty, STDIN_FILENO);
    ::dup2(tty, STDOUT_FILENO);
    ::dup2(command.separate_stderr ? error_pipe[1] : tty, STDERR_FILENO);
    if (tty > STDERR_FILENO) ::close(tty);
    // Ignored signals and the signal mask survive exec: start from the
    // defaults, whatever this process had set up.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!command.working_dir.empty() &&
        ::chdir(command.working_dir.c_str()) != 0) {
      fail(errno);
    }
    if (body != nullptr) {
      environ = envp.data();
      ::close(master_fd_);
      ::close(slave_fd_);
      ::close(report[1]);
      int status = 125;
      try {
        status = (*body)();
      } catch (...) {
      }
      ::_exit(status);
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }

  running_ = true;
  ::close(report[1]);
  if (command.separate_stderr) {
    ::close(error_pipe[1]);
    error_fd_ = error_pipe[0];
    set_non_blocking(error_fd_);
  }
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    reap(true);
    close_fds();
    fail_setup("cannot start " +
                   (command.argv.empty() ? std::string("the child")
                                         : command.argv[0]),
               child_error);
  }
  set_non_blocking(master_fd_);
}

void PtyProcess::reap(bool wait) {
  if (!running_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    running_ = false;
    status_ = status;
  }
}

void PtyProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{master_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}};
  ::poll(fds, error_fd_ >= 0 ? 2 : 1, timeout_ms);
  // The end is noted before the last read: whatever the child wrote before
  // it ended is then in.
  reap(false);
  drain(master_fd_, output_);
  if (error_fd_ >= 0 && !drain(error_fd_, error_output_)) {
    ::close(error_fd_);
    error_fd_ = -1;
  }
}

void PtyProcess::send(std::string_view keys) {
  const auto deadline = Clock::now() + kSendTimeout;
  while (!keys.empty()) {
    const ssize_t n = ::write(master_fd_, keys.data(), keys.size());
    if (n > 0) {
      keys.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail_setup("write", errno);
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error("pseudo-terminal: the child takes no keys");
    }
    pump(kSliceMs);  // the child may be waiting for its screen to be read
  }
}

void PtyProcess::send_signal(int signal_number) {
  if (running_) ::kill(pid_, signal_number);
}

bool PtyProcess::wait_for_output(std::string_view text,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (output_.find(text) != std::string::npos) return true;
    if (!running_ || Clock::now() > deadline) return false;
    pump(kSliceMs);
  }
}

bool PtyProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running_) {
    if (Clock::now() > deadline) return false;
    pump(kSliceMs);
  }
  pump(0);
  return true;
}

termios PtyProcess::terminal_settings() const {
  termios t{};
  if (::tcgetattr(slave_fd_, &t) != 0) fail_setup("tcgetattr", errno);
  return t;
}

bool PtyProcess::exited() const { return !running_ && WIFEXITED(status_); }

int PtyProcess::exit_code() const {
  return exited() ? WEXITSTATUS(status_) : -1;
}

int PtyProcess::end_signal() const {
  return !running_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::string PtyProcess::describe_end() const {
  if (running_) return "running";
  if (exited()) return "exit " + std::to_string(exit_code());
  return "signal " + std::to_string(end_signal());
}

bool same_terminal_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

std::string describe_terminal_settings(const termios& t) {
  char text[160];
  std::snprintf(text, sizeof text,
                "iflag=%#o oflag=%#o cflag=%#o lflag=%#o VMIN=%u VTIME=%u",
                static_cast<unsigned>(t.c_iflag),
                static_cast<unsigned>(t.c_oflag),
                static_cast<unsigned>(t.c_cflag),
                static_cast<unsigned>(t.c_lflag),
                static_cast<unsigned>(t.c_cc[VMIN]),
                static_cast<unsigned>(t.c_cc[VTIME]));
  return text;
}

}  // namespace linksift
