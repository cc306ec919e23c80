// bench_run: times whole runs over one capture, in this process through the
// run driver and the real file channels, or as runs of the real program.
//
// In this process the console is a small stand-in: it formats the screen log
// exactly as a redirected screen gets it and writes it to screen.log in the
// work directory, and it always has a key that is not Escape, as /dev/zero
// gives the real program. Every run writes its outputs to the work directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "posix/posix_layer.h"
#include "channels.h"
#include "console.h"
#include "driver.h"
#include "pipeline.h"
#include "system_threads.h"
#include "text.h"

namespace {

// Reads the options, resolves the capture and any program to absolute paths, enters the work
// directory and then repeats one run, timing each pass. A pass either builds the pipeline,
// console, channels and driver in this process or forks the program, and the bool it returns
// decides whether the loop goes on. The outputs are opened, counted and removed by relative names,
// so all of that depends on the change of directory coming first. Times of warm-up passes are
// dropped; the others give the minimum, maximum, average and throughput.
constexpr double kMiB = 1024.0 * 1024.0;

constexpr std::string_view kUsage =
    "usage: bench_run [--runs N] [--warmup N] [--workdir DIR] [--exec BINARY] "
    "[--verbose] CAPTURE\n"
    "  --runs N        timed runs, default 5\n"
    "  --warmup N      untimed runs first, default 1\n"
    "  --workdir DIR   where the outputs go (kept); default a temporary\n"
    "                  directory that is removed at the end\n"
    "  --exec BINARY   run the real program as a child (stdin /dev/zero,\n"
    "                  stdout screen.log) instead of the driver in-process\n"
    "  --verbose       print every run's time\n"
    "  --stages LIST   in-process runs only: the stages that get workers:\n"
    "                  scan (reading the capture and scanning its lines), or\n"
    "                  none; default as the program plans them for this process\n"
    "  --lanes N       in-process runs only: the lanes that scan the lines\n"
    "                  when they are scanned ahead, 1 to 16; default as the\n"
    "                  program plans them for this process\n"
    "MB/s is the capture's size over the average time, 1 MB = 1,048,576 "
    "bytes.\n";

// The names main unlinks in a temporary work directory. rmdir removes only an empty directory, so
// a further output needs its name here or the directory stays behind.
constexpr const char* kOutputs[] = {"links2.txt", "links2.htm", "links.tmp", "screen.log"};

// The screen log of one in-process run, written to a file in large blocks.
class LogConsole : public linksift::Console {
 public:
  explicit LogConsole(const char* path) : path_(path) {
    // O_TRUNC makes each run start with an empty log, and O_CLOEXEC keeps the descriptor out of
    // any program started later.
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw linksift::system_failure(0, path_, "cannot create", errno);
  }
  // Only closes the file: text still in buffer_ is not written, so the log is complete only if a
  // flush follows the last line.
  ~LogConsole() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void log_line(std::string_view text) override {
    linksift::format_log_line(text, linksift::ScreenKind::redirected, buffer_);
    // The check comes after the line is formatted, so the buffer may pass 65,536 bytes by part of
    // a line before it is written out.
    if (buffer_.size() >= kFlushAt) flush();
  }

  void flush() override {
    // write may take less than it is offered, so done tracks the progress: with 70,000 bytes held
    // and 40,000 taken, the next call offers the remaining 30,000. The buffer is cleared only
    // after the loop, so a throw leaves all of it in place, including what was already written.
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so EIO stands in for it; treating it as a failure also keeps
      // the loop from spinning without progress.
      if (n <= 0) throw linksift::system_failure(0, path_, "cannot write", n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  void discard_held() override { buffer_.clear(); }

  // A file never holds a writer up; a failure here only loses the log.
  void flush_without_waiting() override {
    try {
      flush();
    } catch (const linksift::ChannelFailure&) {
      // flush() keeps its text when it throws; without this, a later flush would write the same
      // text again from its start.
      buffer_.clear();
    }
  }

  // The byte /dev/zero gives: a key, and never Escape.
  linksift::Key poll_key() override { return linksift::Key::of(std::string_view("\0", 1)); }
  // Every key asked about counts as plain, and pass_keys has nothing to drop, since the supply of
  // keys never runs out.
  std::size_t plain_keys(std::size_t most) override { return most; }
  void pass_keys(std::size_t) override {}
  bool keys_are_typed() const override { return false; }
  void show_notice(std::string_view) override {}

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;

  std::string path_;
  int fd_ = -1;
  linksift::Text buffer_;
};

// One run of the driver in this process; false, with the message printed,
// when the run fails.
bool run_in_process(const std::string& capture, const linksift::PipelinePlan& plan) {
  try {
    // The driver is given the pipeline, console and channels by pointer or reference, so it is
    // declared last and destroyed first. Building all of them falls within the time main measures.
    linksift::Pipeline pipeline(plan);
    LogConsole console("screen.log");
    std::unique_ptr<linksift::TextChannels> channels = linksift::make_posix_channels();
    linksift::RunDriver driver(*channels, console, &pipeline);
    const linksift::RunOutcome outcome = driver.run(capture);
    // A run can fail in two ways: by a status in the outcome, handled here, or by a
    // ChannelFailure, such as one from the console, caught below.
    if (outcome.status != linksift::kExitOk) {
      std::fprintf(stderr, "bench_run: the run failed: %s\n", outcome.message.c_str());
      return false;
    }
  } catch (const linksift::ChannelFailure& failure) {
    std::fprintf(stderr, "bench_run: %s\n", failure.what());
    return false;
  }
  return true;
}

// One run of the real program as a child; false, with the reason printed,
// unless it ends with status 0.
bool run_child(const std::string& binary, const std::string& capture) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "bench_run: cannot start a process: %s\n", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    const int in = ::open("/dev/zero", O_RDONLY);
    const int out = ::open("screen.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) {
      // _exit skips the stdio cleanup: the child holds a copy of the parent's unflushed output,
      // such as the --verbose lines, and a normal exit would print it a second time.
      _exit(126);
    }
    ::close(in);
    ::close(out);
    // execv wants a null-terminated array of char*, hence the casts and the final nullptr. The
    // capture is the program's only argument.
    std::vector<char*> args = {const_cast<char*>(binary.c_str()),
                               const_cast<char*>(capture.c_str()), nullptr};
    ::execv(binary.c_str(), args.data());
    // Reached only when execv fails, because on success it does not return. The parent words
    // status 127 accordingly.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again rather than
  // leaving the child uncollected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_run: cannot wait for the run: %s\n", std::strerror(errno));
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status)) {
    std::fprintf(stderr, "bench_run: %s ended with status %d%s\n", binary.c_str(),
                 WEXITSTATUS(status),
                 WEXITSTATUS(status) == 127 ? " (could not be started)" : "");
  } else {
    std::fprintf(stderr, "bench_run: %s ended by signal %d\n", binary.c_str(),
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return false;
}

// The lines of a file, or -1 when it cannot be read.
long long count_lines(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long long lines = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Counts LF bytes, so an unended last line adds nothing: "a\nb" gives 1.
    lines += std::count(buffer.data(), buffer.data() + n, '\n');
  }
  ::close(fd);
  return lines;
}

// Accepts a whole decimal number from minimum to 100000 and leaves value untouched otherwise.
// "12x" fails because end stops at the x, and an empty text because end never moves. The upper
// bound also keeps warmup + runs, at most 200000, within an int.
bool parse_count(const char* text, int minimum, int& value) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a new one.
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > 100000) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Returns the exit status 2 so that main can return the call directly; failures after the options
// are read give 1. The precision in %.*s is needed because a string_view promises no terminator.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "bench_run: %s\n%.*s", message.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

// realpath needs the path to exist and allocates its result, which is freed here once copied. An
// empty string means failure, with errno left for the caller's message.
std::string absolute_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string format_ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, ms >= 100.0 ? "%.0fms" : "%.1fms", ms);
  return text;
}

// The plan a --stages list names, its lanes as they were; false for a word
// that names no stage.
bool parse_stages(std::string_view list, linksift::PipelinePlan& plan) {
  // Resetting the plan would lose a --lanes given earlier, so the count is carried over and the
  // two options work in either order.
  const std::size_t lanes = plan.scan_lanes;
  plan = linksift::PipelinePlan();
  plan.scan_lanes = lanes;
  // Recognised only as the whole list: "scan,none" reaches the loop and fails at its second word.
  if (list == "none") return true;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // With no comma, comma is npos and substr takes the whole rest, so "scan" alone is one word.
    const std::string_view word = list.substr(0, comma);
    if (word == "scan") {
      plan.scan_ahead = true;
    } else {
      return false;
    }
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  linksift::PipelinePlan plan =
      linksift::PipelinePlan::for_processors(linksift::processor_count());
  int runs = 5;
  int warmup = 1;
  bool verbose = false;
  std::string workdir;
  std::string binary;
  std::string capture;

  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // An option that needs a value matches only when an argument follows; a final "--runs"
    // therefore falls through to the branch for unknown options.
    const bool has_value = i + 1 < argc;
    if (option == "-h" || option == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (option == "--verbose") {
      verbose = true;
    } else if (option == "--runs" && has_value) {
      if (!parse_count(argv[++i], 1, runs)) return usage_error("runs must be a number from 1");
    } else if (option == "--warmup" && has_value) {
      if (!parse_count(argv[++i], 0, warmup)) return usage_error("warmup must be a number from 0");
    } else if (option == "--workdir" && has_value) {
      workdir = argv[++i];
    } else if (option == "--stages" && has_value) {
      if (!parse_stages(argv[++i], plan)) {
        return usage_error("stages must be scan or none");
      }
    } else if (option == "--lanes" && has_value) {
      int lanes = 0;
      if (!parse_count(argv[++i], 1, lanes) || lanes > 16) {
        return usage_error("lanes must be a number from 1 to 16");
      }
      plan.scan_lanes = static_cast<std::size_t>(lanes);
    } else if (option == "--exec" && has_value) {
      binary = argv[++i];
    } else if (!option.empty() && option[0] == '-') {
      return usage_error("unknown option or missing value: " + std::string(option));
    } else if (capture.empty()) {
      capture = argv[i];
    } else {
      return usage_error("more than one capture given");
    }
  }
  if (capture.empty()) return usage_error("no capture given");

  // The capture and the program are named by absolute paths, since every
  // run works in the work directory.
  const std::string capture_path = absolute_path(capture);
  struct stat info;
  if (capture_path.empty() || ::stat(capture_path.c_str(), &info) != 0) {
    std::fprintf(stderr, "bench_run: %s: cannot open for reading: %s\n", capture.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const double capture_bytes = static_cast<double>(info.st_size);
  std::string binary_path;
  if (!binary.empty()) {
    binary_path = absolute_path(binary);
    // Checked before the work directory is made, so a program that cannot be run leaves no
    // directory behind.
    if (binary_path.empty() || ::access(binary_path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "bench_run: %s: cannot run: %s\n", binary.c_str(), std::strerror(errno));
      return 1;
    }
  }

  const bool temporary = workdir.empty();
  if (temporary) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/bench_run.XXXXXX";
    // mkdtemp replaces the X's in place, which is why it gets the string's own writable buffer;
    // pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "bench_run: %s: cannot create: %s\n", pattern.c_str(),
                   std::strerror(errno));
      return 1;
    }
    workdir = pattern;
  } else if (::mkdir(workdir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "bench_run: %s: cannot create: %s\n", workdir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (::chdir(workdir.c_str()) != 0) {
    std::fprintf(stderr, "bench_run: %s: cannot enter: %s\n", workdir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  std::printf("capture %s: %.0f bytes (%.1f MB), %s, %d runs after %d warm-up\n",
              capture_path.c_str(), capture_bytes, capture_bytes / kMiB,
              binary_path.empty() ? "in-process" : binary_path.c_str(), runs, warmup);
  std::fflush(stdout);

  std::vector<double> times_ms;
  bool ok = true;
  for (int i = 0; i < warmup + runs && ok; ++i) {
    // The outputs of the run before are on the disk before this one empties
    // them: otherwise a run pays for the writing out of the one before.
    ::sync();
    // The clock starts after the sync, so the wait for the disk is not counted.
    const auto started = std::chrono::steady_clock::now();
    ok = binary_path.empty() ? run_in_process(capture_path, plan) : run_child(binary_path, capture_path);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // With 1 warm-up and 5 runs, i goes from 0 to 5: 0 is dropped and 1 is shown as run 1. A
    // failed run records no time, and the loop condition then ends the loop.
    if (!ok || i < warmup) continue;
    times_ms.push_back(ms);
    if (verbose) std::printf("run %d: %s\n", i - warmup + 1, format_ms(ms).c_str());
  }

  // When ok holds, times_ms has one entry per timed run, and --runs allows no fewer than 1, so the
  // minimum, maximum and average have something to work on.
  if (ok) {
    std::printf("items reported: %lld\n", count_lines("links.tmp"));
    const double min = *std::min_element(times_ms.begin(), times_ms.end());
    const double max = *std::max_element(times_ms.begin(), times_ms.end());
    double sum = 0;
    for (double ms : times_ms) sum += ms;
    const double avg = sum / static_cast<double>(times_ms.size());
    // A capture of 10 MB averaging 250 ms gives 10 / 0.25 = 40.0 MB/s.
    std::printf("min %s  max %s  avg %.1fms  %.1f MB/s\n", format_ms(min).c_str(),
                format_ms(max).c_str(), avg, capture_bytes / kMiB / (avg / 1000.0));
  }

  if (temporary) {
    // Results are ignored, since a failed run may not have created every output.
    for (const char* name : kOutputs) ::unlink(name);
    // The process leaves the directory before removing it. If anything else is in there, rmdir
    // fails and the directory is reported as left, without changing the exit status.
    if (::chdir("/") != 0 || ::rmdir(workdir.c_str()) != 0) {
      std::fprintf(stderr, "bench_run: %s: left in place: %s\n", workdir.c_str(),
                   std::strerror(errno));
    }
  } else {
    std::printf("outputs in %s\n", workdir.c_str());
  }
  return ok ? 0 : 1;
}
