// The pseudo-terminal test helper: a child in its own session on a new
// terminal (started by the shared child start), and the loop that reads its
// screen until it shows text or ends.

#include "pty_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Sets up a pseudo-terminal, starts a child on its slave side and holds both sides open in this
// process. Output is read in pump() alone, which waits briefly, notes the child's end and moves
// the pending bytes into the output strings. The sending and waiting methods loop around it under
// a deadline, so screen text comes in only while one of them runs. A descriptor of -1 means
// closed, which hang_up() can bring about for the master long before the destructor runs.
extern char** environ;

namespace linksift {

namespace {

// Output wakes poll() sooner. The child's end does not show on the master, as the slave stays open
// here, so a silent wait lasts the whole slice before the end is looked for.
constexpr int kSliceMs = 10;  // how often a waiting loop looks for the end
constexpr std::chrono::milliseconds kSendTimeout{10000};

[[noreturn]] void fail_setup(const std::string& what, int error) {
  throw std::runtime_error("pseudo-terminal: " + what + ": " +
                           std::strerror(error));
}

// "TERM=xterm" gives "TERM"; an entry without '=' is returned whole, since find() then gives npos.
std::string variable_name(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// The child's environment: this process's, less the removed and replaced
// names, plus the added entries.
std::vector<std::string> child_environment(const PtyCommand& command) {
  // Names about to be set are removed too, so the child does not get an inherited entry beside the
  // new one. A name in both lists ends up set, because the additions come after the filter.
  std::vector<std::string> removed = command.unset_env;
  for (const std::string& entry : command.set_env) {
    removed.push_back(variable_name(entry));
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Whole names are compared: removing "TERM" leaves "TERMINFO" in place.
    if (std::find(removed.begin(), removed.end(), variable_name(entry)) ==
        removed.end()) {
      env.push_back(entry);
    }
  }
  env.insert(env.end(), command.set_env.begin(), command.set_env.end());
  return env;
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
    // An empty but open descriptor gives EAGAIN and so true; end of file (0) and other errors give
    // false.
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
  // The child is reaped before the master closes, so it meets SIGKILL and not a hang-up of its
  // terminal.
  child_.kill();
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
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal; the child
  // has to claim it.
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
  // The size is set before the start, so the child's first query already sees 25 rows and 80
  // columns.
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ::ioctl(slave_fd_, TIOCSWINSZ, &size);
  if (::tcgetattr(slave_fd_, &initial_settings_) != 0) {
    fail_setup("tcgetattr", errno);
  }

  int error_pipe[2] = {-1, -1};
  if (command.separate_stderr && ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    fail_setup("pipe", errno);
  }
  ChildSetup setup;
  setup.terminal = slave_name;
  setup.stdio[0] = ChildSetup::kTerminal;
  setup.stdio[1] = ChildSetup::kTerminal;
  setup.stdio[2] = command.separate_stderr ? error_pipe[1] : ChildSetup::kTerminal;
  setup.working_dir = command.working_dir;
  setup.environment = child_environment(command);
  try {
    if (body != nullptr) {
      child_.start(*body, setup);
    } else {
      child_.start(command.argv, setup);
    }
  } catch (const std::runtime_error& failure) {
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    // Entries still -1 were never opened.
    for (int fd : error_pipe) {
      if (fd >= 0) ::close(fd);
    }
    close_fds();
    throw std::runtime_error(std::string("pseudo-terminal: ") + failure.what());
  }
  // The write end must close here, or the pipe would not reach its end after the child is gone.
  if (command.separate_stderr) {
    ::close(error_pipe[1]);
    error_fd_ = error_pipe[0];
    set_non_blocking(error_fd_);
  }
  set_non_blocking(master_fd_);
}

void PtyProcess::pump(int timeout_ms) {
  // poll() skips a negative descriptor, so after hang_up() this still waits out the timeout.
  pollfd fds[2] = {{master_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}};
  ::poll(fds, error_fd_ >= 0 ? 2 : 1, timeout_ms);
  // The end is noted before the last read: whatever the child wrote before
  // it ended is then in.
  child_.reap(false);
  if (master_fd_ >= 0) drain(master_fd_, output_);
  // An ended pipe is dropped, since it would make every later poll() return at once.
  if (error_fd_ >= 0 && !drain(error_fd_, error_output_)) {
    ::close(error_fd_);
    error_fd_ = -1;
  }
}

void PtyProcess::send(std::string_view keys) {
  // One deadline covers the whole call; partial writes do not extend it.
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

void PtyProcess::send_signal(int signal_number) { child_.send_signal(signal_number); }

void PtyProcess::hang_up() {
  if (master_fd_ < 0) return;
  ::close(master_fd_);
  master_fd_ = -1;
}

bool PtyProcess::wait_for_output(std::string_view text,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The search comes before the check for the end, so text from the child's last output still
    // counts. It covers all output so far, so text shown before the call matches at once and text
    // split between two reads is found.
    if (output_.find(text) != std::string::npos) return true;
    if (!child_.running() || Clock::now() > deadline) return false;
    pump(kSliceMs);
  }
}

bool PtyProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (child_.running()) {
    if (Clock::now() > deadline) return false;
    pump(kSliceMs);
  }
  // When the end was noted before this call the loop is skipped, and this read takes what is left
  // without waiting.
  pump(0);
  return true;
}

termios PtyProcess::terminal_settings() const {
  termios t{};
  if (::tcgetattr(slave_fd_, &t) != 0) fail_setup("tcgetattr", errno);
  return t;
}

// exit_code() is -1 both for a running child and for one ended by a signal.
bool PtyProcess::exited() const { return child_.exit_code() >= 0; }

int PtyProcess::exit_code() const { return child_.exit_code(); }

int PtyProcess::end_signal() const { return child_.end_signal(); }

std::string PtyProcess::describe_end() const {
  if (child_.running()) return "running";
  if (exited()) return "exit " + std::to_string(exit_code());
  return "signal " + std::to_string(end_signal());
}

bool same_terminal_settings(const termios& a, const termios& b) {
  // Fields are compared one by one, as a memcmp of the whole struct would take in padding as well.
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
