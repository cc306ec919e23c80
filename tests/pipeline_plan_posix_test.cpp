// Whole runs over real files with every plan of the pipeline: the same
// screen, files and ending whichever stages have workers, for captures with
// long records, a line too long to read, and keys that end the run early.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver.h"
#include "pipeline.h"
#include "posix/posix_layer.h"
#include "process_support.h"
#include "test_support.h"

namespace linksift {
namespace {

// Messages with many distinct items, some hundreds of bytes long.
std::string capture_with_items(int messages, std::size_t extra) {
  std::string capture;
  for (int m = 0; m < messages; ++m) {
    capture += "DK5AB > ALL " + std::to_string(m) + " Lines 1200 Bytes xx\r\n";
    capture += "From: DK5AB\r\nSubj: <news> & more " + std::to_string(m) + "\r\n";
    for (int i = 0; i < 20; ++i) {
      capture += "see http://www.example.org/p" + std::to_string(m * 20 + i) +
                 std::string(extra * (i % 3), 'x') + " and dk" + std::to_string(i) +
                 "@node.example.org now\r\n";
    }
    capture += "a repeated www.example.net/page and nothing else\r\n";
  }
  return capture;
}

struct RunResult {
  RunOutcome outcome;
  std::string screen;
  std::string files;
};

RunResult run_with(const PipelinePlan& plan, const std::string& capture,
                   const std::vector<std::string>& keys, bool keys_end) {
  TempDir dir;
  write_file(dir.file("links.txt"), capture);
  const int old_cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(::chdir(dir.path().c_str()), 0);
  RunResult result;
  {
    Pipeline pipeline(plan);
    MemoryConsole console;
    console.keys.assign(keys.begin(), keys.end());
    console.input_ends = keys_end;
    std::unique_ptr<TextChannels> channels = make_posix_channels();
    RunDriver driver(*channels, console, &pipeline);
    result.outcome = driver.run("");
    result.screen = console.screen;
  }
  for (const char* name : {"links2.txt", "links2.htm", "links.tmp"}) {
    result.files += std::string(name) + ":" + read_file(dir.file(name)) + "\n";
  }
  EXPECT_EQ(::fchdir(old_cwd), 0);
  ::close(old_cwd);
  return result;
}

TEST(PipelinePlan, EveryPlanGivesTheSameRun) {
  const std::string items = capture_with_items(300, 400);
  static const struct {
    const char* name;
    std::string capture;
    std::vector<std::string> keys;  // redirected keys; none: endless
    bool keys_end;
  } cases[] = {
      {"many items, long records", items, {}, false},
      {"a line too long to read after them", items + std::string(40000, 'x') + "\r\n", {}, false},
      {"Escape among the keys", items, std::vector<std::string>(3000, "a"), false},
      {"the keys end", items, std::vector<std::string>(2500, "a"), true},
  };
  // Everything on the run's thread, then the scan ahead on one to three
  // lanes.
  std::vector<PipelinePlan> plans(4);
  for (std::size_t i = 1; i < plans.size(); ++i) {
    plans[i].scan_ahead = true;
    plans[i].scan_lanes = i;
  }
  for (const auto& c : cases) {
    std::vector<std::string> keys = c.keys;
    if (std::string(c.name) == "Escape among the keys") keys.back() = "\x1b";
    const RunResult alone = run_with(plans[0], c.capture, keys, c.keys_end);
    for (std::size_t i = 1; i < plans.size(); ++i) {
      const RunResult run = run_with(plans[i], c.capture, keys, c.keys_end);
      const std::string name = std::string(c.name) + ", plan " + std::to_string(i);
      EXPECT_EQ(run.outcome.status, alone.outcome.status) << name;
      EXPECT_EQ(run.outcome.message, alone.outcome.message) << name;
      EXPECT_EQ(run.screen, alone.screen) << name;
      EXPECT_EQ(run.files, alone.files) << name;
    }
  }
}

}  // namespace
}  // namespace linksift
