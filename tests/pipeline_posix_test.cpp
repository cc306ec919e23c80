// The real program while its workers read the capture and write the
// outputs: records longer than the writers' buffers, stop signals in the
// middle of a run, and memory that runs out while the outputs are written.
// Every run is killed when it has not ended within 20 s, so that a run that
// hangs fails its test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process_support.h"
#include "test_support.h"

namespace linksift {
namespace {

using Clock = std::chrono::steady_clock;
using Limits = std::vector<std::pair<int, unsigned long>>;

constexpr std::chrono::milliseconds kTimeout{20000};
const char* const kOutputs[] = {"links.tmp", "links2.txt", "links2.htm"};

// The link of item `i` in a capture of long links, `bytes` long.
std::string long_link(int i, std::size_t bytes) {
  char number[16];
  std::snprintf(number, sizeof number, "%07d", i);
  std::string link = std::string("http://www.example.org/p") + number;
  if (link.size() < bytes) link.append(bytes - link.size(), 'x');
  return link;
}

// `count` lines without any header, each with a link of its own amid words,
// as tracking links in mail are.
std::string long_link_capture(int count, std::size_t bytes) {
  std::string capture;
  capture.reserve(static_cast<std::size_t>(count) * (bytes + 10));
  for (int i = 0; i < count; ++i) capture += "see " + long_link(i, bytes) + " end\r\n";
  return capture;
}

// One message with `count` distinct links of about 50 bytes on `site`.
std::string many_links_capture(int count, const std::string& from, const std::string& site) {
  std::string capture = "From: " + from + "\r\nSubj: many links\r\n";
  capture.reserve(static_cast<std::size_t>(count) * 60);
  for (int i = 0; i < count; ++i) {
    capture += "see www." + site + std::to_string(i) + ".example.org/some/path/to/a/page.html\r\n";
  }
  return capture;
}

// Runs `linksift CAPTURE </dev/zero >screen.log` in `dir` under `limits`,
// standard error to a file beside the screen log. `meanwhile`, when given,
// gets the running program and the time by which the run must have ended.
// A run that has not ended by then is killed: it ends by SIGKILL, which no
// test sends.
ProgramRun run_in(const TempDir& dir, const std::string& capture, const Limits& limits = {},
                  const std::function<void(Child&, Clock::time_point)>& meanwhile = nullptr) {
  const int in = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  const int out =
      ::open(dir.file("screen.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err =
      ::open(dir.file("stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the run's descriptors");
  ChildSetup setup;
  setup.stdio[0] = in;
  setup.stdio[1] = out;
  setup.stdio[2] = err;
  setup.working_dir = dir.path();
  setup.limits = limits;
  const Clock::time_point deadline = Clock::now() + kTimeout;
  Child child;
  try {
    child.start({linksift_binary(), capture}, setup);
  } catch (...) {
    for (int fd : {in, out, err}) ::close(fd);
    throw;
  }
  for (int fd : {in, out, err}) ::close(fd);
  if (meanwhile) meanwhile(child, deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  child.finish(std::max(left, std::chrono::milliseconds(1)));
  ProgramRun run;
  run.exit_code = child.exit_code();
  run.signal = child.end_signal();
  run.out = read_file(dir.file("screen.log"));
  run.err = read_file(dir.file("stderr.log"));
  return run;
}

// What a run wrote: the screen log and the three files, by name.
std::map<std::string, std::string> outputs_of(const TempDir& dir) {
  std::map<std::string, std::string> outputs;
  outputs["screen.log"] = read_file(dir.file("screen.log"));
  for (const char* name : kOutputs) outputs[name] = read_file(dir.file(name));
  return outputs;
}

// Empty when `part` is a byte prefix of `whole`, else where it departs.
std::string prefix_problem(const std::string& part, const std::string& whole) {
  std::size_t i = 0;
  while (i < part.size() && i < whole.size() && part[i] == whole[i]) ++i;
  if (i == part.size()) return "";
  const std::size_t from = i < 20 ? 0 : i - 20;
  return "differs at byte " + std::to_string(i) + " of " + std::to_string(part.size()) +
         " (the full run has " + std::to_string(whole.size()) + "): got \"" +
         dump(part.substr(from, 60)) + "\", the full run \"" + dump(whole.substr(from, 60)) + "\"";
}

// The whole entry lines of an output: every line of the register; in the
// list and the page, the lines that begin with an item's kind.
std::vector<std::string> entries(const std::string& name, const std::string& bytes) {
  const bool every_line = name == "links.tmp";
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2) {
    std::string line = bytes.substr(at, end - at);
    if (every_line || line.rfind("Home: ", 0) == 0 || line.rfind("E-Mail: ", 0) == 0 ||
        line.rfind("PR-Mail: ", 0) == 0) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// A run that ended early: every output (the screen log too) is a byte
// prefix of the full run's, and the register, the list and the page hold
// the same number of items. Returns that number.
std::size_t expect_cut_short(const TempDir& dir, const std::map<std::string, std::string>& full,
                             const std::string& context) {
  const auto got = outputs_of(dir);
  for (const auto& [name, bytes] : got) {
    EXPECT_EQ(prefix_problem(bytes, full.at(name)), "") << context << ": " << name;
  }
  const std::size_t items = entries("links.tmp", got.at("links.tmp")).size();
  for (const char* name : {"links2.txt", "links2.htm"}) {
    EXPECT_EQ(entries(name, got.at(name)).size(), items)
        << context << ": " << name << " against the " << items << " items of links.tmp";
  }
  return items;
}

// ---------------------------------------------------------------------------
// Long records

// Captures of long records: links of hundreds of bytes, as tracking links in
// mail are, which fill an output's buffer in a few items.
struct LongRecords {
  const char* name;
  std::size_t link_bytes;
  int links;
};
const LongRecords kLongRecords[] = {
    {"1,000 links of 300 bytes", 300, 1000},
    {"1,000 links of 1,500 bytes", 1500, 1000},
    {"20,000 links of 300 bytes", 300, 20000},
};

// Each capture of long records: the run ends by itself, and every item
// reaches the register, the list and the page, in order.
TEST(PipelineRun, LongRecordsReachEveryOutput) {
  for (const LongRecords& c : kLongRecords) {
    TempDir dir;
    write_file(dir.file("cap.txt"), long_link_capture(c.links, c.link_bytes));
    const ProgramRun run = run_in(dir, "cap.txt");
    ASSERT_NE(run.signal, SIGKILL) << c.name << ": no end within " << kTimeout.count() << " ms";
    EXPECT_EQ(run.signal, 0) << c.name;
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    const auto registered = entries("links.tmp", read_file(dir.file("links.tmp")));
    const auto listed = entries("links2.txt", read_file(dir.file("links2.txt")));
    const auto paged = entries("links2.htm", read_file(dir.file("links2.htm")));
    ASSERT_EQ(registered.size(), static_cast<std::size_t>(c.links)) << c.name;
    ASSERT_EQ(listed.size(), registered.size()) << c.name;
    ASSERT_EQ(paged.size(), registered.size()) << c.name;
    for (int i = 0; i < c.links; ++i) {
      const std::string link = long_link(i, c.link_bytes);
      const std::string item = c.name + std::string(", item ") + std::to_string(i);
      EXPECT_EQ(registered[i], link) << item;
      EXPECT_EQ(listed[i], "Home: " + link) << item;
      EXPECT_EQ(paged[i], "Home: <A HREF=\"" + link + "\">" + link + "</A><BR>") << item;
    }
    EXPECT_NE(run.out.find("\r\nok\r\n"), std::string::npos) << c.name << ": no \"ok\"";
  }
}

// When and how often a run gets SIGTERM.
struct StopSignals {
  const char* name;
  int after_ms;         // the first no earlier than this
  const char* watched;  // and, unless null, not before this output
  off_t watched_bytes;  // holds this many bytes
  int again_every_ms;   // then again this often until the end; 0: once
};

// Sends `child`, running in `dir`, SIGTERM as `stops` says, until it ends or
// `deadline` passes.
void send_stop_signals(const StopSignals& stops, const TempDir& dir, Child& child,
                       Clock::time_point deadline) {
  const std::string watched = stops.watched != nullptr ? dir.file(stops.watched) : "";
  const Clock::time_point first = Clock::now() + std::chrono::milliseconds(stops.after_ms);
  for (;;) {
    if (child.reap(false)) return;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    struct stat info {};
    const bool grown = watched.empty() || (::stat(watched.c_str(), &info) == 0 &&
                                           info.st_size >= stops.watched_bytes);
    if (now >= first && grown) break;
    ::usleep(100);
  }
  child.send_signal(SIGTERM);
  if (stops.again_every_ms == 0) return;
  while (!child.reap(false) && Clock::now() < deadline) {
    ::usleep(static_cast<useconds_t>(stops.again_every_ms) * 1000);
    child.send_signal(SIGTERM);
  }
}

// SIGTERM while the workers run, at several moments: the run ends by the
// signal (or by itself, when it came first) within the timeout, and each
// output holds a prefix of a full run's, the same items in each.
TEST(PipelineRun, StopSignalWithLongRecords) {
  static const StopSignals stops[] = {
      {"SIGTERM at once", 0, nullptr, 0, 0},
      {"SIGTERM after 10 ms", 10, nullptr, 0, 0},
      {"SIGTERM once the screen log has grown", 0, "screen.log", 1, 0},
      {"SIGTERM once links.tmp has grown", 0, "links.tmp", 1, 0},
      {"SIGTERM every 2 ms from the start", 0, nullptr, 0, 2},
      {"SIGTERM every 2 ms once the screen log has grown", 0, "screen.log", 1, 2},
  };
  for (const LongRecords& c : kLongRecords) {
    const std::string capture = long_link_capture(c.links, c.link_bytes);
    // The stopped runs first, so that a run that no signal ends shows as
    // such; the full run to compare them with after them.
    std::vector<std::pair<std::string, std::unique_ptr<TempDir>>> stopped;
    for (const auto& s : stops) {
      const std::string name = std::string(c.name) + ", " + s.name;
      auto dir = std::make_unique<TempDir>();
      write_file(dir->file("cap.txt"), capture);
      const ProgramRun run =
          run_in(*dir, "cap.txt", {}, [&](Child& child, Clock::time_point deadline) {
            send_stop_signals(s, *dir, child, deadline);
          });
      ASSERT_NE(run.signal, SIGKILL) << name << ": no end within " << kTimeout.count() << " ms";
      if (run.signal != 0) {
        EXPECT_EQ(run.signal, SIGTERM) << name;
      } else {
        EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
      }
      EXPECT_EQ(run.err, "") << name;
      stopped.emplace_back(name, std::move(dir));
    }
    TempDir full_dir;
    write_file(full_dir.file("cap.txt"), capture);
    const ProgramRun full_run = run_in(full_dir, "cap.txt");
    ASSERT_NE(full_run.signal, SIGKILL)
        << c.name << ", the run without a signal: no end within " << kTimeout.count() << " ms";
    ASSERT_EQ(full_run.exit_code, 0) << c.name << ", the run without a signal: " << full_run.err;
    const auto full = outputs_of(full_dir);
    for (const auto& [name, dir] : stopped) expect_cut_short(*dir, full, name);
  }
}

// ---------------------------------------------------------------------------
// Address space

// Old outputs of about 1 MB each, then a run with 300,000 distinct items
// under limits on the address space from 20 to 120 MB: memory runs out
// early among the items, late among them, while the last buffers are
// written at the end, or not at all. Each run ends with status 0 and the
// full outputs, or with status 1, one line, and the files agreeing, each a
// prefix of the full run's (nothing of the old outputs left).
TEST(PipelineRun, OutOfMemoryOverOldOutputs) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  if (under_emulator()) {
    GTEST_SKIP() << "under an emulator the limit holds the emulator's own address space, "
                    "not the program's";
  }
  constexpr int kItems = 300000;
  TempDir shared;
  write_file(shared.file("old.txt"), many_links_capture(22000, "DL2OLD @ DB0OLD", "old"));
  write_file(shared.file("cap.txt"), many_links_capture(kItems, "DL1BIG @ DB0BIG", "site"));
  const ProgramRun old_run = run_in(shared, "old.txt");
  ASSERT_EQ(old_run.exit_code, 0) << "the run that leaves the old outputs: " << old_run.err;
  std::map<std::string, std::string> old_outputs;
  for (const char* name : kOutputs) old_outputs[name] = read_file(shared.file(name));

  auto fresh_dir = [&] {
    auto dir = std::make_unique<TempDir>();
    for (const auto& [name, bytes] : old_outputs) write_file(dir->file(name), bytes);
    return dir;
  };
  const auto full_dir = fresh_dir();
  const ProgramRun full_run = run_in(*full_dir, shared.file("cap.txt"));
  ASSERT_EQ(full_run.exit_code, 0) << "the run without a limit: " << full_run.err;
  const auto full = outputs_of(*full_dir);
  ASSERT_EQ(entries("links.tmp", full.at("links.tmp")).size(), static_cast<std::size_t>(kItems));

  int cut_in_items = 0;
  for (unsigned long mb = 20; mb <= 120; mb += 2) {
    const std::string name = "ulimit -v " + std::to_string(mb * 1024);
    const auto dir = fresh_dir();
    const ProgramRun run = run_in(*dir, shared.file("cap.txt"), {{RLIMIT_AS, mb << 20}});
    ASSERT_NE(run.signal, SIGKILL) << name << ": no end within " << kTimeout.count() << " ms";
    ASSERT_EQ(run.signal, 0) << name << ": " << run.err;
    if (run.exit_code == 127 && run.err.rfind("linksift: ", 0) != 0) continue;  // the loader
    if (run.exit_code == 0) {
      for (const auto& [output, bytes] : outputs_of(*dir)) {
        EXPECT_TRUE(bytes == full.at(output))
            << name << ": " << output << " has " << bytes.size() << " bytes, the full run's "
            << full.at(output).size();
      }
      continue;
    }
    ASSERT_EQ(run.exit_code, 1) << name << ": " << run.err;
    ASSERT_EQ(run.err, "linksift: out of memory\n") << name;
    // Out of memory before the outputs were emptied: all three as the
    // earlier run left them.
    bool untouched = true;
    for (const auto& [output, bytes] : old_outputs) {
      untouched = untouched && read_file(dir->file(output)) == bytes;
    }
    if (untouched) continue;
    const std::size_t items = expect_cut_short(*dir, full, name);
    if (items > 0 && items < static_cast<std::size_t>(kItems)) ++cut_in_items;
  }
  EXPECT_GT(cut_in_items, 0) << "no limit from 20 to 120 MB ran out of memory among the items";
}

// 300,000 distinct items in 300 MB of address space, whatever the number of
// processors: the workers' stacks and buffers must not outgrow it. Three
// rounds, as the space the threads take varies from run to run.
TEST(PipelineRun, ManyItemsIn300MBOfAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  if (under_emulator()) {
    GTEST_SKIP() << "under an emulator the limit holds the emulator's own address space, "
                    "not the program's";
  }
  constexpr int kItems = 300000;
  TempDir shared;
  write_file(shared.file("cap.txt"), many_links_capture(kItems, "DL1BIG @ DB0BIG", "site"));
  for (int round = 1; round <= 3; ++round) {
    const std::string name = "round " + std::to_string(round);
    TempDir dir;
    const ProgramRun run = run_in(dir, shared.file("cap.txt"), {{RLIMIT_AS, 300000ul * 1024}});
    ASSERT_NE(run.signal, SIGKILL) << name << ": no end within " << kTimeout.count() << " ms";
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(entries("links.tmp", read_file(dir.file("links.tmp"))).size(),
              static_cast<std::size_t>(kItems))
        << name;
  }
}

}  // namespace
}  // namespace linksift
